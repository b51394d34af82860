#pragma once
// Transport-wide congestion control bookkeeping: the sender's history of sent
// packets (matched against feedback) and the receiver's recorder that turns
// arrival times into feedback packets.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "rtc/rtcp/rtcp.h"

namespace tarno::rtc::cc {

using clock = std::chrono::steady_clock;
using timePoint = clock::time_point;

inline constexpr const char* transportCCURI =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// One sent packet as feedback reports it.
struct packetResult {
  int64_t sequenceNumber = 0;  // unwrapped
  timePoint sendTime{};
  size_t size = 0;
  bool received = false;
  // Arrival in the receiver's clock, in microseconds from an arbitrary origin.
  int64_t arrivalUS = 0;
  int probeCluster = -1;  // the probe cluster the packet was sent in, if any
};

// Extends 16-bit sequence numbers to 64 bits.
class unwrapper {
 public:
  int64_t unwrap(uint16_t v);

 private:
  std::optional<int64_t> last_;
};

class sendHistory {
 public:
  // Packets older than this are forgotten even without feedback.
  static constexpr auto maxAge = std::chrono::seconds(2);

  void sent(uint16_t seq, timePoint at, size_t size, int probeCluster = -1);
  // The packets a feedback packet covers, in sequence order, with their arrival times.
  std::vector<packetResult> onFeedback(const rtcp::transportLayerCC& fb);
  size_t size() const { return packets_.size(); }

 private:
  struct entry {
    timePoint at;
    size_t size;
    int probeCluster;
  };
  unwrapper seqs_;
  std::map<int64_t, entry> packets_;
};

// Receiver side: records transport-wide sequence numbers and arrival times and
// builds feedback packets.
class recorder {
 public:
  explicit recorder(uint32_t senderSSRC) : senderSSRC_(senderSSRC) {}
  void record(uint32_t mediaSSRC, uint16_t seq, timePoint arrival);
  // Feedback for everything recorded since the last call; empty when nothing arrived.
  std::vector<rtcp::packet> buildFeedback();

 private:
  uint32_t senderSSRC_;
  uint32_t mediaSSRC_ = 0;
  unwrapper seqs_;
  std::map<int64_t, int64_t> arrivals_;  // unwrapped seq -> arrival µs
  std::optional<timePoint> origin_;
  int64_t nextSeq_ = -1;  // first sequence number not yet reported
  uint8_t fbCount_ = 0;
};

}  // namespace tarno::rtc::cc
