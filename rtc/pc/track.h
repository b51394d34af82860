#pragma once
// Local and remote media tracks. A local static RTP track is written once and fans
// each packet out to every connection it is bound to, rewriting SSRC and payload
// type per binding; bindings come and go while writes run. A remote track delivers
// the RTP packets of one received stream.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/pc/api.h"
#include "rtc/rtp/buffer.h"
#include "rtc/rtp/rtp.h"

namespace tarno::rtc {

// Room a binding's copy of a packet has for header extensions the interceptors add.
inline constexpr size_t maxPacketSize = 1500;
inline constexpr size_t packetHeadroom = 256;

// One connection's use of a local track.
struct trackBinding {
  std::string id;  // unique per binding
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  codecParameters codec;
  std::shared_ptr<interceptor::rtpWriter> writer;
  std::atomic<bool> closed{false};
};

class trackLocalStaticRTP {
 public:
  trackLocalStaticRTP(codecCapability codec, std::string id, std::string streamID);

  const std::string& id() const { return id_; }
  const std::string& streamID() const { return streamID_; }
  mediaKind kind() const { return kind_; }
  const codecCapability& codec() const { return codec_; }

  // Writes one marshalled RTP packet to every binding (the packet itself is not
  // changed). Returns the first binding's error, if any; a closed binding reports
  // the closed-pipe error.
  result<> write(std::span<const uint8_t> packet);
  // The same for a packet already in a pooled buffer: the bindings' retransmission
  // histories keep references to it instead of copies.
  result<> write(const rtp::bufferRef& packet);
  result<> writeRTP(const rtp::packet& p);

  void bind(std::shared_ptr<trackBinding> b);
  void unbind(const std::string& bindingID);
  size_t bindings() const;

 private:
  using list = std::vector<std::shared_ptr<trackBinding>>;
  codecCapability codec_;
  std::string id_, streamID_;
  mediaKind kind_;
  std::mutex bindMu_;  // serialises bind/unbind; writers read the list without it
  std::atomic<std::shared_ptr<const list>> list_;
};

class trackRemote {
 public:
  static constexpr size_t queuePackets = 512;

  trackRemote(std::string id, std::string streamID, mediaKind kind, uint32_t ssrc, codecParameters codec);
  const std::string& id() const { return id_; }
  const std::string& streamID() const { return streamID_; }
  mediaKind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }
  uint8_t payloadType() const { return codec_.payloadType; }
  const codecParameters& codec() const { return codec_; }

  // The next received packet; an error (EOF) once the connection closed.
  asio::awaitable<result<rtp::packet>> readRTP();
  // The next packet, marshalled, into buf; returns its length.
  asio::awaitable<result<size_t>> read(std::span<uint8_t> buf);
  // The next packet in its pooled buffer, which the caller may edit in place (nobody
  // else holds it) and pass on without copying.
  asio::awaitable<result<rtp::bufferRef>> readBuffer();

  // Called by the connection.
  void deliver(std::span<const uint8_t> packet);
  void close();

 private:
  std::string id_, streamID_;
  mediaKind kind_;
  uint32_t ssrc_;
  codecParameters codec_;
  boundedQueue<rtp::bufferRef> queue_{queuePackets};
};

}  // namespace tarno::rtc
