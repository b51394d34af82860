/*
 * Extends 16-bit sequence numbers to 64 bits so that both ends can key ordered maps by them across
 * wraparound. The sending side stores each packet as it leaves, then joins feedback to those
 * entries and drops the ones reported received. The receiving side stores arrival times, and
 * building feedback drains them into packets, each continuing where the previous one stopped.
 */
#include "rtc/cc/twcc.h"

namespace tarno::rtc::cc {

int64_t unwrapper::unwrap(uint16_t v) {
  if (!last_) {
    last_ = v;
    return v;
  }
  int64_t prev = *last_;
  // The signed 16-bit difference picks the nearest candidate: after 65535, a 1 gives +2 and so
  // 65537.
  int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(v - static_cast<uint16_t>(prev)));
  int64_t out = prev + diff;
  // Only a newer number moves the reference, so reordered packets cannot pull it back.
  if (out > prev) last_ = out;
  return out;
}

void sendHistory::sent(uint16_t seq, timePoint at, size_t size, int probeCluster) {
  packets_[seqs_.unwrap(seq)] = {at, size, probeCluster};
  while (!packets_.empty() && at - packets_.begin()->second.at > maxAge) packets_.erase(packets_.begin());
}

std::vector<packetResult> sendHistory::onFeedback(const rtcp::transportLayerCC& fb) {
  std::vector<packetResult> out;
  if (packets_.empty()) return out;
  // Unwrap the base against what we sent (without moving the sender's unwrapper).
  int64_t newest = packets_.rbegin()->first;
  int16_t diff = static_cast<int16_t>(static_cast<uint16_t>(fb.baseSequenceNumber - static_cast<uint16_t>(newest)));
  int64_t base = newest + diff;
  int64_t arrival = int64_t(fb.referenceTime) * 64000;
  for (size_t i = 0; i < fb.packets.size(); i++) {
    auto& p = fb.packets[i];
    bool got = p.status != rtcp::twccStatus::notReceived;
    // Deltas accumulate in 250 µs steps, so this must run even for packets the history no longer
    // holds.
    if (got) arrival += int64_t(p.delta) * 250;
    auto it = packets_.find(base + static_cast<int64_t>(i));
    if (it == packets_.end()) continue;
    out.push_back({it->first, it->second.at, it->second.size, got, got ? arrival : 0, it->second.probeCluster});
  }
  // Reported packets are done; keep the others in case a later report covers them.
  for (auto& r : out)
    if (r.received) packets_.erase(r.sequenceNumber);
  return out;
}

void recorder::record(uint32_t mediaSSRC, uint16_t seq, timePoint arrival) {
  if (!origin_) origin_ = arrival;
  mediaSSRC_ = mediaSSRC;
  int64_t s = seqs_.unwrap(seq);
  if (nextSeq_ >= 0 && s < nextSeq_) return;  // already reported
  // Until it is reported, a duplicate overwrites the earlier arrival time.
  arrivals_[s] = std::chrono::duration_cast<std::chrono::microseconds>(arrival - *origin_).count();
}

std::vector<rtcp::packet> recorder::buildFeedback() {
  std::vector<rtcp::packet> out;
  while (!arrivals_.empty()) {
    // Starting at the first unreported number makes losses before the first arrival show up as not
    // received.
    int64_t base = nextSeq_ >= 0 ? nextSeq_ : arrivals_.begin()->first;
    if (arrivals_.begin()->first > base + 0x1000) base = arrivals_.begin()->first;  // a long gap: start afresh
    rtcp::transportLayerCC fb;
    fb.senderSSRC = senderSSRC_;
    fb.mediaSSRC = mediaSSRC_;
    fb.baseSequenceNumber = static_cast<uint16_t>(base);
    fb.feedbackPacketCount = fbCount_++;
    int64_t firstArrival = arrivals_.begin()->second;
    // Reference time in 64 ms units, floored so deltas from it are non-negative.
    int64_t ref = firstArrival / 64000;
    fb.referenceTime = static_cast<int32_t>(ref & 0x7fffff);
    int64_t last = ref * 64000;
    int64_t seq = base;
    auto it = arrivals_.begin();
    while (it != arrivals_.end() && fb.packets.size() < 0xff00) {
      if (it->first != seq) {
        fb.packets.push_back({rtcp::twccStatus::notReceived, 0});
        seq++;
        continue;
      }
      int64_t delta = (it->second - last) / 250;
      // The arrival stays in the map, and the next packet takes its reference time from it.
      if (delta < INT16_MIN || delta > INT16_MAX) break;  // continue in the next packet
      fb.packets.push_back({delta >= 0 && delta <= 255 ? rtcp::twccStatus::smallDelta : rtcp::twccStatus::largeDelta,
                            static_cast<int32_t>(delta)});
      // Advancing by the rounded delta carries the remainder forward: 2100 µs is sent as 8 steps,
      // leaving 100 µs for the next delta.
      last += delta * 250;
      it = arrivals_.erase(it);
      seq++;
    }
    // Trailing losses carry no information yet.
    while (!fb.packets.empty() && fb.packets.back().status == rtcp::twccStatus::notReceived) {
      fb.packets.pop_back();
      // Stepping back leaves these numbers unreported, so late arrivals are still accepted.
      seq--;
    }
    if (fb.packets.empty()) break;
    nextSeq_ = seq;
    out.push_back(std::move(fb));
  }
  return out;
}

}  // namespace tarno::rtc::cc
