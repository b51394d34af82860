#include "rtc/pc/api.h"

#include <algorithm>

#include "rtc/cc/twcc.h"
#include "rtc/sdp/sdp.h"

namespace tarno::rtc {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string fmtpValue(const codecCapability& c, std::string_view key) {
  for (auto& [k, v] : parseFmtpLine(c.sdpFmtpLine))
    if (k == key) return v;
  return "";
}
}  // namespace

std::string_view toString(mediaKind k) { return k == mediaKind::audio ? "audio" : "video"; }

mediaKind kindOfMime(std::string_view mime) {
  return lower(mime).starts_with("audio/") ? mediaKind::audio : mediaKind::video;
}

std::vector<std::pair<std::string, std::string>> parseFmtpLine(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto part : sdp::splitFields(line, ';')) {
    part = sdp::trim(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(lower(sdp::trim(part.substr(0, eq))), lower(sdp::trim(part.substr(eq + 1))));
  }
  return out;
}

std::string h264Profile(std::string_view profileLevelID) {
  if (profileLevelID.size() != 6) return "";
  auto p = lower(profileLevelID.substr(0, 4));
  return p == "42c0" ? "42e0" : p;
}

bool codecsMatch(const codecCapability& a, const codecCapability& b) {
  if (lower(a.mimeType) != lower(b.mimeType) || a.clockRate != b.clockRate) return false;
  if (lower(a.mimeType) == "video/h264") {
    auto modeA = fmtpValue(a, "packetization-mode"), modeB = fmtpValue(b, "packetization-mode");
    if ((modeA.empty() ? "0" : modeA) != (modeB.empty() ? "0" : modeB)) return false;
    auto plA = fmtpValue(a, "profile-level-id"), plB = fmtpValue(b, "profile-level-id");
    if (plA.size() != 6 || plB.size() != 6) return plA == plB;
    return h264Profile(plA) == h264Profile(plB);
  }
  if (lower(a.mimeType) == "audio/opus") return true;  // channel counts are always 2 in SDP
  return a.channels == b.channels || a.channels == 0 || b.channels == 0;
}

result<> mediaEngine::registerCodec(const codecParameters& c, mediaKind k) {
  std::lock_guard g(mu_);
  for (auto* l : {&audio_, &video_})
    for (auto& e : *l)
      if (e.payloadType == c.payloadType) return fail("media engine: payload type " + std::to_string(c.payloadType) + " already registered");
  if (c.payloadType < 96 && c.payloadType != 0 && c.payloadType != 8 && c.payloadType != 9)
    return fail("media engine: payload type " + std::to_string(c.payloadType) + " is not dynamic");
  auto& l = k == mediaKind::audio ? audio_ : video_;
  l.push_back(c);
  for (auto& fb : k == mediaKind::audio ? extraAudioFB_ : extraVideoFB_) {
    auto& f = l.back().capability.feedback;
    if (std::find(f.begin(), f.end(), fb) == f.end()) f.push_back(fb);
  }
  return {};
}

result<> mediaEngine::registerHeaderExtension(const std::string& uri, mediaKind k) {
  std::lock_guard g(mu_);
  for (auto& e : exts_) {
    if (e.uri == uri) {
      (k == mediaKind::audio ? e.audio : e.video) = true;
      return {};
    }
  }
  if (exts_.size() >= 14) return fail("media engine: too many header extensions");
  extension e{uri, static_cast<uint8_t>(exts_.size() + 1)};
  (k == mediaKind::audio ? e.audio : e.video) = true;
  exts_.push_back(e);
  return {};
}

void mediaEngine::registerFeedback(const rtcpFeedback& fb, mediaKind k) {
  std::lock_guard g(mu_);
  auto& extra = k == mediaKind::audio ? extraAudioFB_ : extraVideoFB_;
  if (std::find(extra.begin(), extra.end(), fb) == extra.end()) extra.push_back(fb);
  for (auto& c : k == mediaKind::audio ? audio_ : video_) {
    auto& f = c.capability.feedback;
    if (std::find(f.begin(), f.end(), fb) == f.end()) f.push_back(fb);
  }
}

std::vector<codecParameters> mediaEngine::codecs(mediaKind k) const {
  std::lock_guard g(mu_);
  return k == mediaKind::audio ? audio_ : video_;
}

std::vector<mediaEngine::extension> mediaEngine::headerExtensions() const {
  std::lock_guard g(mu_);
  return exts_;
}

uint8_t mediaEngine::extensionID(const std::string& uri, mediaKind k) const {
  std::lock_guard g(mu_);
  for (auto& e : exts_)
    if (e.uri == uri && (k == mediaKind::audio ? e.audio : e.video)) return e.id;
  return 0;
}

result<> configureNack(mediaEngine& m, interceptor::registry& r) {
  m.registerFeedback({"nack", ""}, mediaKind::video);
  m.registerFeedback({"nack", "pli"}, mediaKind::video);
  r.add(interceptor::nackResponderFactory());
  r.add(interceptor::nackGeneratorFactory());
  return {};
}

result<> configureRTCPReports(interceptor::registry& r) {
  r.add(interceptor::receiverReportFactory());
  r.add(interceptor::senderReportFactory());
  return {};
}

result<> configureSimulcastExtensionHeaders(mediaEngine& m) {
  for (auto* uri : {sdesMidURI, sdesRidURI, sdesRepairedRidURI})
    if (auto e = m.registerHeaderExtension(uri, mediaKind::video); !e) return e;
  return m.registerHeaderExtension(sdesMidURI, mediaKind::audio);
}

result<> configureStats(interceptor::registry& r,
                        std::function<void(const std::string&, std::shared_ptr<interceptor::statsGetter>)> onNew) {
  r.add(interceptor::statsFactory(std::move(onNew)));
  return {};
}

result<> configureTWCCSender(mediaEngine& m, interceptor::registry& r) {
  for (auto k : {mediaKind::video, mediaKind::audio}) {
    m.registerFeedback({"transport-cc", ""}, k);
    if (auto e = m.registerHeaderExtension(cc::transportCCURI, k); !e) return e;
  }
  r.add(interceptor::twccReceiverFactory());
  return {};
}

result<> configureTWCCHeaderExtensionSender(mediaEngine& m, interceptor::registry& r) {
  for (auto k : {mediaKind::video, mediaKind::audio})
    if (auto e = m.registerHeaderExtension(cc::transportCCURI, k); !e) return e;
  r.add(interceptor::twccHeaderExtensionFactory());
  return {};
}

result<> registerDefaultInterceptors(mediaEngine& m, interceptor::registry& r) {
  if (auto e = configureNack(m, r); !e) return e;
  if (auto e = configureRTCPReports(r); !e) return e;
  if (auto e = configureSimulcastExtensionHeaders(m); !e) return e;
  if (auto e = configureStats(r); !e) return e;
  return configureTWCCSender(m, r);
}

result<> configurePlayoutDelay(mediaEngine& m, interceptor::registry& r, std::chrono::milliseconds min,
                               std::chrono::milliseconds max) {
  if (auto e = m.registerHeaderExtension(interceptor::playoutDelayURI, mediaKind::video); !e) return e;
  r.add(interceptor::playoutDelayFactory(min, max));
  return {};
}

result<> configureCongestionControl(interceptor::registry& r, cc::estimatorFactory make, cc::newEstimatorCallback onNew) {
  r.add(cc::congestionControlFactory(std::move(make), std::move(onNew)));
  return {};
}

}  // namespace tarno::rtc
