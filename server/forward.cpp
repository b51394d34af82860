#include "server/forward.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <cctype>
#include <variant>

#include "common/ascii.h"
#include "common/log.h"
#include "common/runtime.h"
#include "rtc/rtcp/rtcp.h"
#include "rtc/rtp/rtp.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

const char* const oneTrackPerKind = "每个直播只支持一个视频和一个音频轨道";
const char* const resumeCodecChanged = "恢复中转时视频编码不一致";
const char* const videoTrackFailed = "无法建立视频轨道";

bool registered(server& srv, const std::shared_ptr<room>& rm) {
  auto it = srv.rooms.find(rm->id);
  return it != srv.rooms.end() && it->second == rm;
}

// A returning relay publisher must send exactly what the attached viewers negotiated.
bool sameVideoCodec(const rtc::codecCapability& a, const rtc::codecCapability& b) {
  return equalFoldASCII(a.mimeType, b.mimeType) && a.clockRate == b.clockRate && a.sdpFmtpLine == b.sdpFmtpLine;
}

}  // namespace

std::optional<std::string> relayWriteFailures::note(const error& e, std::chrono::steady_clock::time_point now) {
  count_++;
  if (lastLine_ && now - *lastLine_ <= relayFailureLogInterval) return std::nullopt;
  std::string line = "media relay room=" + room_ + " kind=" + kind_ + " write_failures=" + std::to_string(count_) +
                     ": " + e.text();
  count_ = 0;
  lastLine_ = now;
  return line;
}

asio::awaitable<void> forwardTrack(std::shared_ptr<server> srv, std::shared_ptr<session> publisher,
                                   std::shared_ptr<rtc::trackRemote> track) {
  auto rm = publisher->rm;
  if (!rm || !track) co_return;
  const bool video = track->kind() == rtc::mediaKind::video;
  std::shared_ptr<rtc::trackLocalStaticRTP> target;
  const char* refusal = nullptr;
  {
    std::lock_guard g(srv->mu);
    if (!registered(*srv, rm) || rm->publisher != publisher) co_return;
    if (video ? rm->hasVideo : rm->hasAudio) {
      refusal = oneTrackPerKind;
    } else if (video) {
      auto codec = track->codec().capability;
      if (rm->video && rm->resumable) {
        // Viewers stay attached to the existing track; only the same codec may feed it.
        if (!sameVideoCodec(codec, rm->videoCodec)) refusal = resumeCodecChanged;
      } else if (codec.mimeType.empty() || rtc::kindOfMime(codec.mimeType) != rtc::mediaKind::video) {
        refusal = videoTrackFailed;
      } else {
        rm->video = std::make_shared<rtc::trackLocalStaticRTP>(codec, "video", rm->id);
        rm->videoCodec = codec;
        rm->codecReady.fire();
      }
      if (!refusal) {
        rm->hasVideo = true;
        rm->videoSSRC = track->ssrc();
        target = rm->video;
      }
    } else {
      rm->hasAudio = true;
      target = rm->audio;
    }
  }
  if (refusal) {
    srv->closeFinalLater(publisher, errorSignal(refusal));
    co_return;
  }

  // Ends the read below when the publisher goes, even if its peer connection lingers.
  event finished;
  spawn(context(), [](std::shared_ptr<session> p, std::shared_ptr<rtc::trackRemote> t, event f) -> asio::awaitable<void> {
    co_await (p->done.wait() || f.wait());
    if (p->isClosed()) t->close();
  }(publisher, track, finished));

  relayWriteFailures failures(rm->id, video ? "video" : "audio");
  bool first = true;
  for (;;) {
    auto n = co_await track->readBuffer();
    if (!n) {
      if (n.error().is(errc::eof) || n.error().is(errc::closed) || publisher->isClosed()) break;
      continue;
    }
    if (video && first) {
      first = false;
      bool current;
      {
        std::lock_guard g(srv->mu);
        current = registered(*srv, rm);
        if (current && rm->publisher == publisher && rm->startedAt == wallClock::time_point{}) rm->startedAt = srv->now();
      }
      if (current) srv->broadcastRoom(rm);
    }
    if (!target) continue;
    // The buffer is ours alone until it is written: strip it in place, and every
    // viewer's retransmission history shares it from then on.
    auto& packet = *n;
    auto len = rtc::rtp::stripExtensions(packet->bytes());
    if (!len) continue;
    packet->resize(*len);
    auto w = target->write(packet);
    if (w || w.error().is(errc::closed) || w.error().text() == closedError().text()) continue;
    if (auto line = failures.note(w.error(), std::chrono::steady_clock::now())) logLine(*line);
    if (publisher->isClosed()) break;
  }
  finished.fire();
}

asio::awaitable<void> readFeedback(std::shared_ptr<server> srv, std::shared_ptr<session> viewer,
                                   std::shared_ptr<rtc::rtpSender> sender) {
  if (!sender) co_return;
  for (;;) {
    auto batch = co_await sender->readRTCP();
    if (!batch) co_return;
    for (auto& p : *batch) {
      if (std::holds_alternative<rtc::rtcp::pictureLossIndication>(p) ||
          std::holds_alternative<rtc::rtcp::fullIntraRequest>(p)) {
        if (auto rm = viewer->rm) requestPLI(*srv, rm);
      }
    }
  }
}

void requestPLI(server& srv, const std::shared_ptr<room>& rm) {
  if (!rm) return;
  std::shared_ptr<rtc::peerConnection> pc;
  uint32_t ssrc = 0;
  {
    std::lock_guard g(srv.mu);
    if (!registered(srv, rm) || !rm->publisher || rm->videoSSRC == 0) return;
    auto now = std::chrono::steady_clock::now();
    auto d = rm->pliThrottle.request(now, rm->pendingPLI.has_value());
    if (d.sendNow) {
      if (rm->pendingPLI) rm->pendingPLI->cancel(), rm->pendingPLI.reset();
      pc = rm->publisher->pc;
      ssrc = rm->videoSSRC;
    } else if (d.trailingAt) {
      // One trailing request stands for everything absorbed within the interval.
      uint64_t epoch = ++rm->pliEpoch;
      std::weak_ptr<server> weak = srv.weak_from_this();
      rm->pendingPLI = afterFunc(srv.ctx, *d.trailingAt - now, [weak, rm, epoch] {
        auto s = weak.lock();
        if (!s) return;
        {
          std::lock_guard g(s->mu);
          if (!rm->pendingPLI || rm->pliEpoch != epoch) return;
          rm->pendingPLI.reset();
        }
        requestPLI(*s, rm);
      });
    }
  }
  if (!pc) return;
  rtc::rtcp::packet pli = rtc::rtcp::pictureLossIndication{0, ssrc};
  (void)pc->writeRTCP(std::span(&pli, 1));  // a closing publisher simply gets no request
}

std::pair<tarno::relaySource, bool> server::relaySource(const std::string& id) {
  tarno::relaySource s;
  std::lock_guard g(mu);
  auto it = rooms.find(id);
  if (it == rooms.end()) return {std::move(s), false};
  auto rm = it->second;
  s.Video = rm->video;
  s.Audio = rm->audio;
  s.VideoCodec = rm->videoCodec;
  s.Ready = rm->codecReady;
  s.Done = rm->done;
  s.Active = rm->startedAt != wallClock::time_point{};
  std::weak_ptr<server> weak = weak_from_this();
  s.PLI = [weak, rm] {
    if (auto srv = weak.lock()) requestPLI(*srv, rm);
  };
  return {std::move(s), true};
}

}  // namespace tarno
