#pragma once
// RTCP packets (RFC 3550, 4585, 5104), REMB and transport-wide congestion control
// feedback, and compound packets. Unknown packet types are kept as raw bytes so a
// compound packet always round-trips.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace tarno::rtc::rtcp {

struct receptionReport {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t totalLost = 0;  // 24-bit signed on the wire
  uint32_t lastSequenceNumber = 0;  // extended highest sequence number received
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;  // middle 32 bits of the last SR's NTP time
  uint32_t delay = 0;             // since that SR, in 1/65536 s
  bool operator==(const receptionReport&) const = default;
};

struct senderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;
  uint32_t rtpTime = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
  std::vector<receptionReport> reports;
  bool operator==(const senderReport&) const = default;
};

struct receiverReport {
  uint32_t ssrc = 0;
  std::vector<receptionReport> reports;
  bool operator==(const receiverReport&) const = default;
};

struct sdesItem {
  uint8_t type = 1;  // 1 = CNAME
  std::string text;
  bool operator==(const sdesItem&) const = default;
};
struct sdesChunk {
  uint32_t source = 0;
  std::vector<sdesItem> items;
  bool operator==(const sdesChunk&) const = default;
};
struct sourceDescription {
  std::vector<sdesChunk> chunks;
  bool operator==(const sourceDescription&) const = default;
};

struct goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
  bool operator==(const goodbye&) const = default;
};

struct nackPair {
  uint16_t packetID = 0;
  uint16_t lostPackets = 0;  // bitmask of the 16 following sequence numbers
  bool operator==(const nackPair&) const = default;
};
struct transportLayerNack {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  std::vector<nackPair> nacks;
  // Every sequence number the pairs name, in order.
  std::vector<uint16_t> sequenceNumbers() const;
  // Builds the pairs for a sorted list of sequence numbers.
  static std::vector<nackPair> pairsFor(std::span<const uint16_t> seqs);
  bool operator==(const transportLayerNack&) const = default;
};

struct pictureLossIndication {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  bool operator==(const pictureLossIndication&) const = default;
};

struct firEntry {
  uint32_t ssrc = 0;
  uint8_t sequenceNumber = 0;
  bool operator==(const firEntry&) const = default;
};
struct fullIntraRequest {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  std::vector<firEntry> fir;
  bool operator==(const fullIntraRequest&) const = default;
};

struct receiverEstimatedMaximumBitrate {
  uint32_t senderSSRC = 0;
  float bitrate = 0;  // bits per second
  std::vector<uint32_t> ssrcs;
  bool operator==(const receiverEstimatedMaximumBitrate&) const = default;
};

// Transport-wide feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01).
enum class twccStatus : uint8_t { notReceived = 0, smallDelta = 1, largeDelta = 2 };
struct twccPacket {
  twccStatus status = twccStatus::notReceived;
  int32_t delta = 0;  // receive-time delta to the previous received packet, in 250 µs units
  bool operator==(const twccPacket&) const = default;
};
struct transportLayerCC {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  uint16_t baseSequenceNumber = 0;
  int32_t referenceTime = 0;  // 24-bit signed, in 64 ms units
  uint8_t feedbackPacketCount = 0;
  std::vector<twccPacket> packets;  // one per sequence number from the base
  bool operator==(const transportLayerCC&) const = default;
};

// A packet this codec does not model, kept byte for byte (its header included).
struct rawPacket {
  std::vector<uint8_t> data;
  uint8_t type() const { return data.size() > 1 ? data[1] : 0; }
  bool operator==(const rawPacket&) const = default;
};

using packet = std::variant<senderReport, receiverReport, sourceDescription, goodbye, transportLayerNack,
                            pictureLossIndication, fullIntraRequest, receiverEstimatedMaximumBitrate,
                            transportLayerCC, rawPacket>;

// Parses a compound packet. Every packet must be well formed; the first error ends parsing.
result<std::vector<packet>> unmarshal(std::span<const uint8_t> buf);
// Marshals packets back to back (a compound packet).
std::vector<uint8_t> marshal(std::span<const packet> pkts);
std::vector<uint8_t> marshal(const packet& p);
// SSRCs a packet is about (media SSRCs of feedback, report sources).
std::vector<uint32_t> destinationSSRCs(const packet& p);

}  // namespace tarno::rtc::rtcp
