#include "server/media_api.h"

#include <algorithm>
#include <cctype>

#include "common/ascii.h"

namespace tarno {

std::vector<rtc::rtcpFeedback> videoFeedback(bool senderPolicy) {
  std::vector<rtc::rtcpFeedback> fb;
  if (!senderPolicy) fb.push_back({"nack", ""});
  fb.push_back({"nack", "pli"});
  fb.push_back({"ccm", "fir"});
  fb.push_back({"goog-remb", ""});
  return fb;
}

std::vector<tableCodec> codecTable(bool senderPolicy) {
  auto fb = videoFeedback(senderPolicy);
  std::vector<tableCodec> t;
  t.push_back({{{rtc::mimeVP8, 90000, 0, "", fb}, 96}, rtc::mediaKind::video});
  const std::pair<uint8_t, const char*> h264[] = {{102, "42e01f"}, {104, "42001f"}, {106, "4d001f"}, {108, "64001f"}};
  for (auto& [pt, profile] : h264)
    t.push_back({{{rtc::mimeH264, 90000, 0, std::string(h264FmtpPrefix) + profile, fb}, pt}, rtc::mediaKind::video});
  t.push_back({{{rtc::mimeOpus, 48000, 2, opusFmtp, {}}, 111}, rtc::mediaKind::audio});
  return t;
}

result<> configureMediaInterceptors(rtc::mediaEngine& m, rtc::interceptor::registry& r, bool senderPolicy) {
  if (!senderPolicy) return rtc::registerDefaultInterceptors(m, r);
  if (auto e = rtc::configureRTCPReports(r); !e) return e;
  if (auto e = rtc::configureSimulcastExtensionHeaders(m); !e) return e;
  if (auto e = rtc::configureStats(r); !e) return e;
  return rtc::configureTWCCSender(m, r);
}

result<std::shared_ptr<rtc::api>> mediaAPIWithPolicy(bool senderPolicy, const std::vector<mediaConfigurator>& configurators,
                                                     rtc::settingEngine settings) {
  auto m = std::make_shared<rtc::mediaEngine>();
  for (auto& c : codecTable(senderPolicy))
    if (auto e = m->registerCodec(c.codec, c.kind); !e) return fail(e.error());
  auto r = std::make_shared<rtc::interceptor::registry>();
  for (auto& configure : configurators) {
    if (!configure) continue;
    if (auto e = configure(*m, *r); !e) return fail(e.error());
  }
  if (auto e = configureMediaInterceptors(*m, *r, senderPolicy); !e) return fail(e.error());
  return std::make_shared<rtc::api>(std::move(m), std::move(r), std::move(settings));
}

std::map<std::string, std::string> fmtpValues(std::string_view line) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : rtc::parseFmtpLine(line)) out[k] = v;
  return out;
}

bool videoCompatible(const rtc::codecCapability& source, const rtc::codecCapability& candidate) {
  auto mime = asciiLower(source.mimeType);
  if (mime != asciiLower(candidate.mimeType)) return false;
  if (mime != "video/h264") return true;
  auto a = fmtpValues(source.sdpFmtpLine), b = fmtpValues(candidate.sdpFmtpLine);
  for (auto* f : {&a, &b}) {
    if ((*f)["packetization-mode"] != "1") return false;
    if ((*f)["profile-level-id"].size() != 6) return false;
  }
  return rtc::h264Profile(a["profile-level-id"]) == rtc::h264Profile(b["profile-level-id"]);
}

result<> preferVideoCodec(rtc::peerConnection& pc, const rtc::codecCapability& source) {
  // Every video transceiver is pinned: one left unpinned would answer with codecs the
  // source cannot feed.
  bool pinned = false;
  for (auto& t : pc.transceivers()) {
    if (t->kind() != rtc::mediaKind::video) continue;
    for (auto& c : t->receiver()->codecs()) {
      if (!videoCompatible(source, c.capability)) continue;
      if (auto e = t->setCodecPreferences({c}); !e) return e;
      pinned = true;
      break;
    }
  }
  if (!pinned) return fail(viewerCodecError);
  return {};
}

}  // namespace tarno
