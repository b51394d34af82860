/*
 * Sends each connection's RTP through a bandwidth estimator and feeds the returning RTCP back to
 * it. A packet written to a bound stream goes to the pacer, which finds the stream's writer by
 * SSRC; with the no-op pacer it then passes, in the same call, through the padding writer (video
 * with the feedback extension) and the recording writer to the transport. The recording writer's
 * notes and the RTCP feedback meet in the GCC state, which sendSideBWE guards with one mutex. A
 * stream must be added before packets with its SSRC are written.
 */
#include "rtc/cc/estimator.h"

#include <array>
#include <cstring>
#include <map>
#include <shared_mutex>

namespace tarno::rtc::cc {

namespace {

class noOpPacer final : public pacer {
 public:
  void AddStream(uint32_t ssrc, std::shared_ptr<rtpWriter> w) override {
    std::unique_lock g(mu_);
    writers_[ssrc] = std::move(w);
  }
  void SetTargetBitrate(int) override {}
  result<size_t> Write(outgoingPacket& p, interceptor::timePoint now) override {
    std::shared_ptr<rtpWriter> w;
    {
      // The lock covers just the lookup. The copied pointer keeps the writer alive if Close or
      // AddStream drops it meanwhile, and a slow transport write does not hold up AddStream.
      std::shared_lock g(mu_);
      auto it = writers_.find(p.ssrc());
      if (it == writers_.end()) return p.length;
      w = it->second;
    }
    return w->write(p, now);
  }
  void Close() override {
    std::unique_lock g(mu_);
    writers_.clear();
  }

 private:
  std::shared_mutex mu_;
  std::map<uint32_t, std::shared_ptr<rtpWriter>> writers_;
};

// Records the transport-wide sequence number and size of each packet as it leaves.
class recordingWriter final : public rtpWriter {
 public:
  recordingWriter(std::shared_ptr<rtpWriter> next, uint8_t extID, std::function<void(uint16_t, interceptor::timePoint, size_t)> sent)
      : next_(std::move(next)), id_(extID), sent_(std::move(sent)) {}
  result<size_t> write(outgoingPacket& p, interceptor::timePoint now) override {
    auto r = next_->write(p, now);
    // A packet the transport dropped for want of room (0 bytes) used up its sequence
    // number too: the feedback reports it lost, which is what happened.
    if (r && id_) {
      // The number is read after next_ has run, so one that next_ puts into the header is the one
      // recorded. It is big-endian: bytes 0x01 0x2C give 300.
      auto ext = rtp::findExtension(p.bytes(), id_);
      if (ext.size() >= 2) sent_(static_cast<uint16_t>(ext[0] << 8 | ext[1]), now, p.length);
    }
    return r;
  }

 private:
  std::shared_ptr<rtpWriter> next_;
  uint8_t id_;
  std::function<void(uint16_t, interceptor::timePoint, size_t)> sent_;
};

class paddingWriter final : public rtpWriter {
 public:
  paddingWriter(std::shared_ptr<rtpWriter> next, std::function<size_t(interceptor::timePoint)> due)
      : next_(std::move(next)), due_(std::move(due)) {}

  result<size_t> write(outgoingPacket& p, interceptor::timePoint now) override {
    if (p.length < rtp::fixedHeaderSize) return next_->write(p, now);
    // Held across the media packet and its padding, so that no other packet of the stream takes a
    // sequence number in between.
    std::lock_guard g(mu_);
    auto b = p.bytes();
    // The sum wraps at 16 bits: number 65534 with an offset of 3 goes out as 1.
    uint16_t seq = static_cast<uint16_t>(rtp::sequenceOf(b) + offset_);
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    bool marker = (b[1] & 0x80) != 0;
    uint8_t header[rtp::fixedHeaderSize];
    // Copied before the write, with the new sequence number, because writers further down may
    // change the packet; padding takes its timestamp and SSRC from here.
    std::memcpy(header, b.data(), sizeof header);
    auto r = next_->write(p, now);
    if (!r || *r == 0 || !marker) return r;
    size_t due = due_(now);
    // Whole packets are sent until the amount is reached, so it can be overshot: with 600 bytes
    // due and 267-byte packets, three go out, 801 bytes.
    for (size_t sent = 0; sent < due;) {
      std::array<uint8_t, rtp::fixedHeaderSize + paddingPerPacket + 64> buf{};
      std::memcpy(buf.data(), header, sizeof header);
      buf[0] = 0x80 | 0x20;             // version 2, padding, no extension, no CSRC
      buf[1] = header[1] & 0x7f;        // same payload type, no marker
      seq = static_cast<uint16_t>(seq + 1);
      buf[2] = static_cast<uint8_t>(seq >> 8);
      buf[3] = static_cast<uint8_t>(seq);
      size_t len = rtp::fixedHeaderSize + paddingPerPacket;
      // RTP keeps the padding count in the last byte, and the count includes that byte.
      buf[len - 1] = static_cast<uint8_t>(paddingPerPacket);
      outgoingPacket pad{buf.data(), len, buf.size()};
      // Counted before the outcome is known: a padding packet the transport drops has still used
      // its number, and the next media packet must not repeat it.
      offset_++;
      auto pr = next_->write(pad, now);
      if (!pr || *pr == 0) break;  // the transport is full: the probe ends here
      sent += pad.length;
    }
    // The caller gets the media packet's result; a padding failure just ends the probe.
    return r;
  }

 private:
  std::shared_ptr<rtpWriter> next_;
  std::function<size_t(interceptor::timePoint)> due_;
  std::mutex mu_;
  uint16_t offset_ = 0;
};

// Hands packets to the pacer.
class pacerWriter final : public rtpWriter {
 public:
  explicit pacerWriter(std::shared_ptr<pacer> p) : pacer_(std::move(p)) {}
  result<size_t> write(outgoingPacket& p, interceptor::timePoint now) override { return pacer_->Write(p, now); }

 private:
  std::shared_ptr<pacer> pacer_;
};

namespace icp = ::tarno::rtc::interceptor;
class ccInterceptor final : public icp::interceptor {
 public:
  explicit ccInterceptor(std::shared_ptr<bandwidthEstimator> e) : est_(std::move(e)) {}
  std::shared_ptr<rtpWriter> bindLocalStream(const icp::streamInfo& info, std::shared_ptr<rtpWriter> next) override {
    return est_->addStream(info, std::move(next));
  }
  void incomingRTCP(std::span<const rtcp::packet> pkts, icp::timePoint now) override { est_->writeRTCP(pkts, now); }
  void close() override { (void)est_->close(); }

 private:
  std::shared_ptr<bandwidthEstimator> est_;
};

}  // namespace

std::shared_ptr<pacer> newNoOpPacer() { return std::make_shared<noOpPacer>(); }

std::shared_ptr<rtpWriter> newPaddingWriter(std::shared_ptr<rtpWriter> next,
                                            std::function<size_t(interceptor::timePoint)> due) {
  return std::make_shared<paddingWriter>(std::move(next), std::move(due));
}

sendSideBWE::sendSideBWE(gccConfig cfg, std::shared_ptr<pacer> p) : gcc_(cfg), pacer_(p ? std::move(p) : newNoOpPacer()) {
  pacer_->SetTargetBitrate(cfg.initialBitrate);
}

std::shared_ptr<rtpWriter> sendSideBWE::addStream(const interceptor::streamInfo& info, std::shared_ptr<rtpWriter> next) {
  uint8_t id = info.extensionID(transportCCURI);
  // The callbacks hold a bare this, so the estimator must outlive writes through this stream.
  std::shared_ptr<rtpWriter> rec =
      std::make_shared<recordingWriter>(std::move(next), id, [this](uint16_t seq, interceptor::timePoint at, size_t size) {
        std::lock_guard g(mu_);
        gcc_.onPacketSent(seq, at, size);
      });
  // Probes are padded on video, and only where feedback will tell how they arrived.
  if (id && info.mimeType.starts_with("video/")) {
    // Padding wraps the recorder, not the reverse, so that padding packets are recorded too and
    // media is recorded after its renumbering.
    rec = newPaddingWriter(std::move(rec), [this](interceptor::timePoint now) {
      std::lock_guard g(mu_);
      return closed_ ? size_t{0} : gcc_.paddingDue(now);
    });
  }
  pacer_->AddStream(info.ssrc, rec);
  return std::make_shared<pacerWriter>(pacer_);
}

void sendSideBWE::writeRTCP(std::span<const rtcp::packet> pkts, interceptor::timePoint now) {
  int target = 0;
  bool changed = false;
  std::function<void(int)> cb;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    for (auto& p : pkts) {
      // The |= runs onFeedback for each report; a short-circuiting || would skip those after the
      // first change.
      if (auto* fb = std::get_if<rtcp::transportLayerCC>(&p)) changed |= gcc_.onFeedback(*fb, now);
    }
    target = gcc_.targetBitrate();
    cb = onChange_;
  }
  // Done outside mu_, which is not recursive: a callback may call getTargetBitrate without
  // deadlock.
  if (changed) {
    pacer_->SetTargetBitrate(target);
    if (cb) cb(target);
  }
}

int sendSideBWE::getTargetBitrate() const {
  std::lock_guard g(mu_);
  return gcc_.targetBitrate();
}

void sendSideBWE::onTargetBitrateChange(std::function<void(int)> fn) {
  std::lock_guard g(mu_);
  onChange_ = std::move(fn);
}

gccStats sendSideBWE::getStats() const {
  std::lock_guard g(mu_);
  return gcc_.stats();
}

result<> sendSideBWE::close() {
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  // Closed outside mu_, since packets written through the pacer take mu_ when recorded; a pacer
  // that waits here for a running write would otherwise deadlock.
  pacer_->Close();
  return {};
}

std::shared_ptr<interceptor::factory> congestionControlFactory(estimatorFactory make, newEstimatorCallback onNew) {
  return interceptor::makeFactory([make, onNew](const std::string& id) -> result<std::shared_ptr<interceptor::interceptor>> {
    auto e = make ? make() : result<std::shared_ptr<bandwidthEstimator>>(std::make_shared<sendSideBWE>(gccConfig{}));
    if (!e) return fail(e.error());
    // Runs before the interceptor exists, so a callback set here is in place before the first
    // stream is bound.
    if (onNew) onNew(id, *e);
    return std::make_shared<ccInterceptor>(*e);
  });
}

}  // namespace tarno::rtc::cc
