/*
 * Runs RTP and RTCP through a chain of per-connection interceptors that request and resend lost
 * packets, produce reports and transport-wide feedback, stamp header extensions and keep
 * statistics. Outgoing RTP passes through nested writers made when a local stream is bound, while
 * incoming packets and parsed RTCP are handed to each interceptor in turn. Feedback is not sent
 * from the receive path: it is gathered there and appended to a shared vector on tick. State is
 * keyed by SSRC and guarded by a mutex in each interceptor, so a stream has to be bound before its
 * packets count.
 */
#include "rtc/interceptor/interceptor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "rtc/cc/twcc.h"
#include "rtc/interceptor/retransmit_history.h"

namespace tarno::rtc::interceptor {

bool streamInfo::hasFeedback(std::string_view type, std::string_view parameter) const {
  for (auto& f : feedback)
    if (f.type == type && f.parameter == parameter) return true;
  return false;
}

uint8_t streamInfo::extensionID(std::string_view uri) const {
  for (auto& e : extensions)
    if (e.uri == uri) return e.id;
  // Callers treat 0 as "extension not negotiated" and leave the stream alone.
  return 0;
}

std::shared_ptr<rtpWriter> chain::bindLocalStream(const streamInfo& info, std::shared_ptr<rtpWriter> next) {
  // Each interceptor wraps the writer built so far, so the last item is the outermost and sees a
  // packet first. With items A, B the path is B, A, then the original writer.
  for (auto& i : items_) next = i->bindLocalStream(info, std::move(next));
  return next;
}
void chain::unbindLocalStream(const streamInfo& info) {
  for (auto& i : items_) i->unbindLocalStream(info);
}
void chain::bindRemoteStream(const streamInfo& info) {
  for (auto& i : items_) i->bindRemoteStream(info);
}
void chain::unbindRemoteStream(const streamInfo& info) {
  for (auto& i : items_) i->unbindRemoteStream(info);
}
void chain::incomingRTP(std::span<const uint8_t> p, timePoint now) {
  for (auto& i : items_) i->incomingRTP(p, now);
}
void chain::incomingRTCP(std::span<const rtcp::packet> p, timePoint now) {
  for (auto& i : items_) i->incomingRTCP(p, now);
}
void chain::outgoingRTCP(std::span<const rtcp::packet> p, timePoint now) {
  for (auto& i : items_) i->outgoingRTCP(p, now);
}
void chain::tick(timePoint now, std::vector<rtcp::packet>& out) {
  // All items append to the same vector, in chain order.
  for (auto& i : items_) i->tick(now, out);
}
void chain::close() {
  for (auto& i : items_) i->close();
}

result<std::shared_ptr<chain>> registry::build(const std::string& connectionID) const {
  std::vector<std::shared_ptr<interceptor>> items;
  for (auto& f : factories_) {
    auto i = f->newInterceptor(connectionID);
    // The first factory that fails ends the build, and its error is returned in place of a chain.
    if (!i) return fail(i.error());
    items.push_back(std::move(*i));
  }
  return std::make_shared<chain>(std::move(items));
}

namespace {

class fnFactory final : public factory {
 public:
  explicit fnFactory(std::function<result<std::shared_ptr<interceptor>>(const std::string&)> fn) : fn_(std::move(fn)) {}
  result<std::shared_ptr<interceptor>> newInterceptor(const std::string& id) override { return fn_(id); }

 private:
  std::function<result<std::shared_ptr<interceptor>>(const std::string&)> fn_;
};

// Makes a new T on each call, so connections built from one factory share no interceptor state.
template <class T>
std::shared_ptr<factory> simpleFactory() {
  return makeFactory([](const std::string&) -> result<std::shared_ptr<interceptor>> { return std::make_shared<T>(); });
}

// Writes through to next after calling a hook.
template <class Hook>
class hookWriter final : public rtpWriter {
 public:
  hookWriter(std::shared_ptr<rtpWriter> next, Hook h) : next_(std::move(next)), hook_(std::move(h)) {}
  result<size_t> write(outgoingPacket& p, timePoint now) override {
    // The hook runs before the write, so it may still change the packet, and whatever it counts or
    // stores is counted even if the write then fails.
    hook_(p, now);
    return next_->write(p, now);
  }

 private:
  std::shared_ptr<rtpWriter> next_;
  Hook hook_;
};
template <class Hook>
std::shared_ptr<rtpWriter> wrap(std::shared_ptr<rtpWriter> next, Hook h) {
  return std::make_shared<hookWriter<Hook>>(std::move(next), std::move(h));
}

// Wall-clock time as 64-bit NTP: seconds since 1900 in the upper half, the fraction of a second in
// the lower. Half a second is 500000 µs, and (500000 << 32) / 1000000 = 0x80000000.
uint64_t ntpNow() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  uint64_t secs = static_cast<uint64_t>(us / 1'000'000) + 2'208'988'800ull;
  uint64_t frac = (static_cast<uint64_t>(us % 1'000'000) << 32) / 1'000'000;
  return secs << 32 | frac;
}

// ---- NACK generator --------------------------------------------------------

class nackGenerator final : public interceptor {
 public:
  // How far behind the highest sequence number a gap is still tracked. It also bounds the missing
  // map after a large jump.
  static constexpr int64_t window = 512;
  static constexpr int maxNacksPerPacket = 5;
  static constexpr auto interval = std::chrono::milliseconds(100);

  void bindRemoteStream(const streamInfo& info) override {
    if (!info.hasFeedback("nack")) return;
    std::lock_guard g(mu_);
    // Indexing creates the entry if there is none and leaves existing state untouched. Packets of
    // streams without an entry are ignored by incomingRTP.
    streams_[info.ssrc];
  }
  void unbindRemoteStream(const streamInfo& info) override {
    std::lock_guard g(mu_);
    streams_.erase(info.ssrc);
  }
  void incomingRTP(std::span<const uint8_t> p, timePoint) override {
    std::lock_guard g(mu_);
    auto it = streams_.find(rtp::ssrcOf(p));
    if (it == streams_.end()) return;
    auto& s = it->second;
    int64_t seq = s.seqs.unwrap(rtp::sequenceOf(p));
    // The first packet only sets the starting point; nothing before it counts as lost.
    if (s.highest < 0) {
      s.highest = seq;
      return;
    }
    if (seq > s.highest) {
      // Going from 10 to 13 marks 11 and 12 as missing. A jump from 100 to 1000 starts at max(101,
      // 488), so only the newest 512 numbers are added.
      for (int64_t m = std::max(s.highest + 1, seq - window); m < seq; m++) s.missing[m] = 0;
      s.highest = seq;
      while (!s.missing.empty() && s.missing.begin()->first < s.highest - window) s.missing.erase(s.missing.begin());
    } else {
      // A late or resent packet fills its gap here. For a duplicate the erase finds nothing.
      s.missing.erase(seq);
    }
  }
  void tick(timePoint now, std::vector<rtcp::packet>& out) override {
    if (now - last_ < interval) return;
    last_ = now;
    std::lock_guard g(mu_);
    for (auto& [ssrc, s] : streams_) {
      std::vector<uint16_t> seqs;
      for (auto it = s.missing.begin(); it != s.missing.end();) {
        seqs.push_back(static_cast<uint16_t>(it->first));
        // Counts this request and gives up after the fifth. A packet that stays lost is thus
        // listed in five consecutive reports, at least 100 ms apart, unless it falls out of the
        // window first.
        if (++it->second >= maxNacksPerPacket) it = s.missing.erase(it);
        else ++it;
      }
      if (seqs.empty()) continue;
      out.push_back(rtcp::transportLayerNack{senderSSRC, ssrc, rtcp::transportLayerNack::pairsFor(seqs)});
    }
  }
  static constexpr uint32_t senderSSRC = 1;

 private:
  struct stream {
    cc::unwrapper seqs;
    int64_t highest = -1;
    std::map<int64_t, int> missing;
  };
  std::mutex mu_;
  std::map<uint32_t, stream> streams_;
  timePoint last_{};
};

// ---- NACK responder ----------------------------------------------------------

class nackResponder final : public interceptor {
 public:
  std::shared_ptr<rtpWriter> bindLocalStream(const streamInfo& info, std::shared_ptr<rtpWriter> next) override {
    if (!info.hasFeedback("nack")) return next;
    auto s = std::make_shared<stream>();
    // Resends go to the next writer, not the wrapped one, so they pass the interceptors bound
    // earlier but are not recorded in the history again.
    s->next = next;
    {
      std::lock_guard g(mu_);
      streams_[info.ssrc] = s;
    }
    // The writer shares ownership of the stream, so it keeps working after unbindLocalStream has
    // removed the map entry.
    return wrap(next, [s](outgoingPacket& p, timePoint now) {
      std::lock_guard g(s->mu);
      s->history.add(p, now);
    });
  }
  void unbindLocalStream(const streamInfo& info) override {
    std::lock_guard g(mu_);
    streams_.erase(info.ssrc);
  }
  void incomingRTCP(std::span<const rtcp::packet> pkts, timePoint now) override {
    for (auto& pk : pkts) {
      auto* n = std::get_if<rtcp::transportLayerNack>(&pk);
      if (!n) continue;
      std::shared_ptr<stream> s;
      {
        std::lock_guard g(mu_);
        auto it = streams_.find(n->mediaSSRC);
        if (it == streams_.end()) continue;
        // The shared pointer keeps the stream alive if it is unbound meanwhile, so the map lock is
        // needed only for the lookup.
        s = it->second;
      }
      for (uint16_t seq : n->sequenceNumbers()) {
        std::optional<retransmitHistory::found> f;
        {
          std::lock_guard g(s->mu);
          // The stream lock covers the history lookup alone and is released before the write, so
          // sending never blocks other threads that add packets.
          f = s->history.get(seq, now);
        }
        if (!f) continue;
        // Resent from a copy: the writers below may grow the packet in place. The
        // reference in f keeps the shared bytes while they are written.
        thread_local std::array<uint8_t, rtp::bufferCapacity + resendHeadroom> scratch;
        size_t len = f->copyTo(scratch);
        // A zero length means there is nothing to send.
        if (!len) continue;
        outgoingPacket p{scratch.data(), len, scratch.size(), f->shared.get()};
        (void)s->next->write(p, now);
      }
    }
  }

 private:
  // Spare room behind a full-size packet for header extensions that the later writers add in
  // place.
  static constexpr size_t resendHeadroom = 256;
  struct stream {
    std::mutex mu;
    retransmitHistory history;
    std::shared_ptr<rtpWriter> next;
  };
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<stream>> streams_;
};

// ---- receiver reports ----------------------------------------------------------

struct receiveStats {
  uint32_t clockRate = 90000;
  cc::unwrapper seqs;
  // -1 means that no packet has arrived yet; the first one sets both.
  int64_t base = -1, highest = -1;
  uint64_t received = 0;
  // Totals as of the previous report; report() subtracts them to get the loss within one interval.
  int64_t expectedPrior = 0;
  uint64_t receivedPrior = 0;
  double jitter = 0;
  int64_t lastTransit = 0;
  bool haveTransit = false;
  uint32_t lastSR = 0;
  timePoint lastSRAt{};

  // Callers must hold the lock that guards this object. Duplicates and late packets add to
  // received but don't raise highest.
  void onPacket(std::span<const uint8_t> p, timePoint now) {
    int64_t seq = seqs.unwrap(rtp::sequenceOf(p));
    if (base < 0) base = highest = seq;
    if (seq > highest) highest = seq;
    received++;
    // Interarrival jitter (RFC 3550 A.8) in timestamp units.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Converts arrival time to RTP clock units, so one second at 90000 Hz becomes 90000.
    int64_t arrival = us * int64_t(clockRate) / 1'000'000;
    // The two clocks have no common zero, so a transit value means nothing by itself; only the
    // change between packets is used.
    int64_t transit = arrival - int64_t(rtp::timestampOf(p));
    if (haveTransit) {
      double d = std::abs(static_cast<double>(transit - lastTransit));
      // Moves a sixteenth of the way to the new difference: from 0, a difference of 160 gives 10.
      jitter += (d - jitter) / 16;
    }
    lastTransit = transit;
    haveTransit = true;
  }
  // Each call closes an interval by moving the prior totals forward, so a second caller on the
  // same object would split the fraction lost between them.
  rtcp::receptionReport report(uint32_t ssrc, timePoint now) {
    rtcp::receptionReport r;
    r.ssrc = ssrc;
    int64_t expected = highest - base + 1;
    int64_t lost = expected - static_cast<int64_t>(received);
    // The field is a signed 24-bit number on the wire. It can be negative, because duplicates
    // count as received.
    r.totalLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7fffff));
    int64_t expectedInterval = expected - expectedPrior;
    int64_t receivedInterval = static_cast<int64_t>(received - receivedPrior);
    int64_t lostInterval = expectedInterval - receivedInterval;
    // Loss in 256ths: 5 lost of 100 expected gives 1280 / 100 = 12. The expected count only rises
    // when a packet arrives, so at least one was received and the result stays below 256.
    r.fractionLost = expectedInterval > 0 && lostInterval > 0 ? static_cast<uint8_t>((lostInterval << 8) / expectedInterval) : 0;
    expectedPrior = expected;
    receivedPrior = received;
    r.lastSequenceNumber = static_cast<uint32_t>(highest);
    r.jitter = static_cast<uint32_t>(jitter);
    r.lastSenderReport = lastSR;
    // Without a sender report there is no reference time, so the delay is left alone.
    if (lastSR) {
      auto d = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSRAt).count();
      // The delay is in units of 1/65536 second: 250000 µs becomes 16384.
      r.delay = static_cast<uint32_t>(d * 65536 / 1'000'000);
    }
    return r;
  }
};

class receiverReports final : public interceptor {
 public:
  static constexpr auto interval = std::chrono::seconds(1);
  void bindRemoteStream(const streamInfo& info) override {
    std::lock_guard g(mu_);
    // A clock rate of 0 falls back to 90000, so timestamps are still converted.
    streams_[info.ssrc].clockRate = info.clockRate ? info.clockRate : 90000;
  }
  void unbindRemoteStream(const streamInfo& info) override {
    std::lock_guard g(mu_);
    streams_.erase(info.ssrc);
  }
  void incomingRTP(std::span<const uint8_t> p, timePoint now) override {
    std::lock_guard g(mu_);
    auto it = streams_.find(rtp::ssrcOf(p));
    if (it != streams_.end()) it->second.onPacket(p, now);
  }
  void incomingRTCP(std::span<const rtcp::packet> pkts, timePoint now) override {
    std::lock_guard g(mu_);
    for (auto& pk : pkts) {
      auto* sr = std::get_if<rtcp::senderReport>(&pk);
      if (!sr) continue;
      auto it = streams_.find(sr->ssrc);
      if (it == streams_.end()) continue;
      // The middle 32 bits of the NTP time, that is 16 bits of seconds and 16 of fraction. The
      // peer subtracts this value to get its round-trip time.
      it->second.lastSR = static_cast<uint32_t>(sr->ntpTime >> 16);
      it->second.lastSRAt = now;
    }
  }
  void tick(timePoint now, std::vector<rtcp::packet>& out) override {
    if (now - last_ < interval) return;
    last_ = now;
    std::lock_guard g(mu_);
    for (auto& [ssrc, s] : streams_) {
      // Before the first packet base and highest are both -1, which would report one expected and
      // one lost packet.
      if (s.received == 0) continue;
      // Each stream gets a receiver report of its own rather than a shared one.
      out.push_back(rtcp::receiverReport{1, {s.report(ssrc, now)}});
    }
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, receiveStats> streams_;
  timePoint last_{};
};

// ---- sender reports --------------------------------------------------------------

class senderReports final : public interceptor {
 public:
  static constexpr auto interval = std::chrono::seconds(1);
  std::shared_ptr<rtpWriter> bindLocalStream(const streamInfo& info, std::shared_ptr<rtpWriter> next) override {
    // Binding an SSRC again starts a new record with counters at zero.
    auto s = std::make_shared<stream>();
    s->clockRate = info.clockRate ? info.clockRate : 90000;
    {
      std::lock_guard g(mu_);
      streams_[info.ssrc] = s;
    }
    return wrap(next, [s](outgoingPacket& p, timePoint now) {
      std::lock_guard g(s->mu);
      s->packets++;
      auto l = rtp::inspect(p.bytes());
      // A packet whose layout can't be read still counts as a packet but adds no payload octets.
      if (l) s->octets += l->payloadSize;
      s->lastTS = rtp::timestampOf(p.bytes());
      s->lastAt = now;
      s->any = true;
    });
  }
  void unbindLocalStream(const streamInfo& info) override {
    std::lock_guard g(mu_);
    streams_.erase(info.ssrc);
  }
  void tick(timePoint now, std::vector<rtcp::packet>& out) override {
    if (now - last_ < interval) return;
    last_ = now;
    std::lock_guard g(mu_);
    uint64_t ntp = ntpNow();
    for (auto& [ssrc, s] : streams_) {
      std::lock_guard sg(s->mu);
      // Until a packet has gone out there is no RTP timestamp to extend.
      if (!s->any) continue;
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - s->lastAt).count();
      // Carries the last timestamp forward to now so that it matches the NTP time in the same
      // report. 20 ms after the last packet at 90000 Hz adds 1800; the unsigned sum wraps as RTP
      // timestamps do.
      uint32_t rtpTime = s->lastTS + static_cast<uint32_t>(us * int64_t(s->clockRate) / 1'000'000);
      out.push_back(rtcp::senderReport{ssrc, ntp, rtpTime, static_cast<uint32_t>(s->packets),
                                       static_cast<uint32_t>(s->octets), {}});
    }
  }

 private:
  struct stream {
    std::mutex mu;
    uint32_t clockRate = 90000;
    uint64_t packets = 0, octets = 0;
    uint32_t lastTS = 0;
    timePoint lastAt{};
    bool any = false;
  };
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<stream>> streams_;
  timePoint last_{};
};

// ---- transport-wide feedback ---------------------------------------------------------

class twccReceiver final : public interceptor {
 public:
  static constexpr auto interval = std::chrono::milliseconds(100);
  void bindRemoteStream(const streamInfo& info) override {
    uint8_t id = info.extensionID(cc::transportCCURI);
    // Streams without the extension are not entered, so their packets are skipped on arrival.
    if (!id) return;
    std::lock_guard g(mu_);
    ids_[info.ssrc] = id;
  }
  void unbindRemoteStream(const streamInfo& info) override {
    std::lock_guard g(mu_);
    ids_.erase(info.ssrc);
  }
  void incomingRTP(std::span<const uint8_t> p, timePoint now) override {
    std::lock_guard g(mu_);
    auto it = ids_.find(rtp::ssrcOf(p));
    if (it == ids_.end()) return;
    auto ext = rtp::findExtension(p, it->second);
    // The sequence number takes two bytes, high byte first: 0x01 0x02 reads as 258. Anything
    // shorter is ignored.
    if (ext.size() < 2) return;
    // All streams feed one recorder, since the numbering spans the transport and not a single
    // SSRC.
    rec_.record(it->first, static_cast<uint16_t>(ext[0] << 8 | ext[1]), now);
  }
  void tick(timePoint now, std::vector<rtcp::packet>& out) override {
    if (now - last_ < interval) return;
    last_ = now;
    std::lock_guard g(mu_);
    for (auto& p : rec_.buildFeedback()) out.push_back(std::move(p));
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, uint8_t> ids_;
  cc::recorder rec_{1};
  timePoint last_{};
};

class twccHeaderExtension final : public interceptor {
 public:
  std::shared_ptr<rtpWriter> bindLocalStream(const streamInfo& info, std::shared_ptr<rtpWriter> next) override {
    uint8_t id = info.extensionID(cc::transportCCURI);
    if (!id) return next;
    // The hook keeps a plain this, so the interceptor has to outlive the writers it returns.
    return wrap(next, [this, id](outgoingPacket& p, timePoint) {
      // One counter serves all local streams, and it is atomic because their writers may run on
      // different threads. The cast wraps 65535 to 0.
      uint16_t seq = static_cast<uint16_t>(seq_.fetch_add(1));
      uint8_t v[2] = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
      auto n = rtp::addOneByteExtension({p.data, p.capacity}, p.length, p.capacity, id, v);
      // If the extension can't be added, length and source stay as they are and the packet is
      // still written.
      if (n) {
        p.length = *n;
        p.source = nullptr;  // the bytes are no longer the shared packet's
      }
    });
  }

 private:
  std::atomic<uint32_t> seq_{0};
};

class playoutDelay final : public interceptor {
 public:
  // Packs two 12-bit values into three bytes, so both must be at most 0xfff; playoutDelayFactory
  // clamps them. A min of 10 and max of 40 give 0x00 0xA0 0x28.
  playoutDelay(uint16_t min, uint16_t max)
      : value_{static_cast<uint8_t>(min >> 4), static_cast<uint8_t>((min & 0xf) << 4 | max >> 8), static_cast<uint8_t>(max)} {}
  std::shared_ptr<rtpWriter> bindLocalStream(const streamInfo& info, std::shared_ptr<rtpWriter> next) override {
    uint8_t id = info.extensionID(playoutDelayURI);
    if (!id || !info.mimeType.starts_with("video/")) return next;
    return wrap(next, [this, id](outgoingPacket& p, timePoint) {
      auto n = rtp::addOneByteExtension({p.data, p.capacity}, p.length, p.capacity, id, value_);
      if (n) {
        p.length = *n;
        p.source = nullptr;  // the bytes are no longer the shared packet's
      }
    });
  }

 private:
  std::array<uint8_t, 3> value_;
};

// ---- statistics -------------------------------------------------------------------------

class statsInterceptor final : public interceptor, public statsGetter {
 public:
  std::shared_ptr<rtpWriter> bindLocalStream(const streamInfo& info, std::shared_ptr<rtpWriter> next) override {
    auto s = std::make_shared<entry>();
    s->st.ssrc = info.ssrc;
    s->st.mimeType = info.mimeType;
    {
      std::lock_guard g(mu_);
      out_[info.ssrc] = s;
    }
    return wrap(next, [s](outgoingPacket& p, timePoint now) {
      std::lock_guard g(s->mu);
      s->st.packets++;
      // Counts the length as it reaches this writer; extensions added by writers further in are
      // not included.
      s->st.bytes += p.length;
      s->st.lastPacket = now;
    });
  }
  void bindRemoteStream(const streamInfo& info) override {
    auto s = std::make_shared<entry>();
    s->st.ssrc = info.ssrc;
    s->st.mimeType = info.mimeType;
    s->rx.clockRate = info.clockRate ? info.clockRate : 90000;
    std::lock_guard g(mu_);
    in_[info.ssrc] = s;
  }
  void incomingRTP(std::span<const uint8_t> p, timePoint now) override {
    std::shared_ptr<entry> s;
    {
      std::lock_guard g(mu_);
      auto it = in_.find(rtp::ssrcOf(p));
      if (it == in_.end()) return;
      s = it->second;
    }
    // The map lock is already released here, so packets of different streams update their entries
    // without waiting for each other.
    std::lock_guard g(s->mu);
    s->st.packets++;
    s->st.bytes += p.size();
    s->st.lastPacket = now;
    s->rx.onPacket(p, now);
  }
  void incomingRTCP(std::span<const rtcp::packet> pkts, timePoint) override {
    uint32_t nowMid = static_cast<uint32_t>(ntpNow() >> 16);
    // Where both locks are held, the map lock is taken first and the entry lock second. Keep that
    // order to avoid a deadlock.
    std::lock_guard g(mu_);
    for (auto& pk : pkts) {
      // Runs fn on the local stream's statistics under its lock; feedback for an unknown SSRC is
      // dropped.
      auto count = [&](uint32_t ssrc, auto fn) {
        auto it = out_.find(ssrc);
        if (it == out_.end()) return;
        std::lock_guard eg(it->second->mu);
        fn(it->second->st);
      };
      // Counts NACK packets, not the sequence numbers listed in them.
      if (auto* n = std::get_if<rtcp::transportLayerNack>(&pk)) count(n->mediaSSRC, [](streamStats& s) { s.nacks++; });
      else if (auto* p = std::get_if<rtcp::pictureLossIndication>(&pk)) count(p->mediaSSRC, [](streamStats& s) { s.plis++; });
      else if (auto* f = std::get_if<rtcp::fullIntraRequest>(&pk)) {
        for (auto& e : f->fir) count(e.ssrc, [](streamStats& s) { s.firs++; });
      } else if (auto* rr = std::get_if<rtcp::receiverReport>(&pk)) {
        for (auto& r : rr->reports) count(r.ssrc, [&](streamStats& s) { applyReport(s, r, nowMid); });
      } else if (auto* sr = std::get_if<rtcp::senderReport>(&pk)) {
        for (auto& r : sr->reports) count(r.ssrc, [&](streamStats& s) { applyReport(s, r, nowMid); });
      }
    }
  }
  void outgoingRTCP(std::span<const rtcp::packet> pkts, timePoint) override {
    std::lock_guard g(mu_);
    for (auto& pk : pkts) {
      uint32_t ssrc = 0;
      int kind = 0;
      if (auto* n = std::get_if<rtcp::transportLayerNack>(&pk)) ssrc = n->mediaSSRC, kind = 1;
      else if (auto* p = std::get_if<rtcp::pictureLossIndication>(&pk)) ssrc = p->mediaSSRC, kind = 2;
      auto it = in_.find(ssrc);
      // A packet of another type leaves kind at 0 and is skipped, even if a stream with SSRC 0
      // exists.
      if (!kind || it == in_.end()) continue;
      std::lock_guard eg(it->second->mu);
      (kind == 1 ? it->second->st.nacks : it->second->st.plis)++;
    }
  }
  std::vector<streamStats> inbound() const override {
    std::vector<streamStats> v;
    std::lock_guard g(mu_);
    for (auto& [ssrc, e] : in_) {
      std::lock_guard eg(e->mu);
      auto st = e->st;
      int64_t expected = e->rx.highest - e->rx.base + 1;
      // Loss is worked out on the copy from the whole stream so far, and is 0 until a packet has
      // arrived. It can be negative when duplicates came in.
      st.packetsLost = e->rx.base >= 0 ? expected - static_cast<int64_t>(e->rx.received) : 0;
      // Jitter is kept in clock units; the division is defined because binding never stores a rate
      // of 0.
      st.jitterSeconds = e->rx.jitter / e->rx.clockRate;
      v.push_back(st);
    }
    return v;
  }
  std::vector<streamStats> outbound() const override {
    std::vector<streamStats> v;
    std::lock_guard g(mu_);
    for (auto& [ssrc, e] : out_) {
      std::lock_guard eg(e->mu);
      v.push_back(e->st);
    }
    return v;
  }
  // The inbound/outbound maps are swept by the connection closing, not per stream.

 private:
  static void applyReport(streamStats& s, const rtcp::receptionReport& r, uint32_t nowMid) {
    s.packetsLost = r.totalLost;
    s.fractionLost = r.fractionLost / 256.0;
    if (r.lastSenderReport) {
      // Arrival time minus the echoed report time minus the peer's holding time, in 1/65536
      // second. With 98304 between the first two and a delay of 65536, 32768 remains, which is 0.5
      // s.
      uint32_t rtt = nowMid - r.lastSenderReport - r.delay;
      // A difference that would be negative wraps to a large unsigned value; it is dropped and the
      // previous round-trip time stays.
      if (rtt < 0x7fffffff) s.roundTripTimeSeconds = rtt / 65536.0;
    }
  }
  struct entry {
    mutable std::mutex mu;
    streamStats st;
    receiveStats rx;
  };
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<entry>> in_, out_;
};

}  // namespace

std::shared_ptr<factory> makeFactory(std::function<result<std::shared_ptr<interceptor>>(const std::string&)> fn) {
  return std::make_shared<fnFactory>(std::move(fn));
}

std::shared_ptr<factory> nackGeneratorFactory() { return simpleFactory<nackGenerator>(); }
std::shared_ptr<factory> nackResponderFactory() { return simpleFactory<nackResponder>(); }
std::shared_ptr<factory> receiverReportFactory() { return simpleFactory<receiverReports>(); }
std::shared_ptr<factory> senderReportFactory() { return simpleFactory<senderReports>(); }
std::shared_ptr<factory> twccReceiverFactory() { return simpleFactory<twccReceiver>(); }
std::shared_ptr<factory> twccHeaderExtensionFactory() { return simpleFactory<twccHeaderExtension>(); }

std::shared_ptr<factory> playoutDelayFactory(std::chrono::milliseconds min, std::chrono::milliseconds max) {
  auto units = [](std::chrono::milliseconds d) {
    // The extension counts in steps of 10 ms and has 12 bits, so values are held between 0 and
    // 4095, or 40.95 s. Digits below 10 ms are cut off.
    return static_cast<uint16_t>(std::clamp<int64_t>(d.count() / 10, 0, 0xfff));
  };
  // A max below min is raised to min, so the range is never inverted.
  uint16_t lo = units(min), hi = std::max(units(min), units(max));
  return makeFactory([lo, hi](const std::string&) -> result<std::shared_ptr<interceptor>> {
    return std::make_shared<playoutDelay>(lo, hi);
  });
}

std::shared_ptr<factory> statsFactory(std::function<void(const std::string&, std::shared_ptr<statsGetter>)> onNew) {
  return makeFactory([onNew](const std::string& id) -> result<std::shared_ptr<interceptor>> {
    auto s = std::make_shared<statsInterceptor>();
    // The callback runs while the chain is still being built. The getter it receives is the
    // interceptor itself under shared ownership, so statistics stay readable for as long as the
    // receiver holds it.
    if (onNew) onNew(id, s);
    return s;
  });
}

}  // namespace tarno::rtc::interceptor
