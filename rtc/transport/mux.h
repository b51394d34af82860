#pragma once
// The shared media sockets: one UDP multiplexer serving every ICE agent of the process
// from one socket per local address, and one ICE-TCP multiplexer fed by an accepting
// listener. Both route by the local ufrag of STUN Binding Requests (USERNAME
// "<local ufrag>:<remote ufrag>") and afterwards by the remote address or connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/ice/agent.h"
#include "rtc/stun/address.h"
#include "rtc/transport/stream.h"

namespace tarno::rtc::transport {

// What a multiplexer delivers to: the ICE transport of one agent.
class packetSink {
 public:
  virtual ~packetSink() = default;
  // One packet (STUN, DTLS or SRTP) that arrived on `via`. Runs on the multiplexer's
  // reading task; the bytes may be changed in place and are gone after return.
  virtual void deliver(const ice::path& via, std::span<uint8_t> data) = 0;
  // A TCP path of this sink went away (peer closed, error, time-out).
  virtual void pathClosed(const ice::path& via) = 0;
};

class udpMux {
 public:
  // Opens one UDP socket on `port` (0: a free port, then the same port for every
  // further address when possible) for each of the local IPs.
  static result<std::shared_ptr<udpMux>> listen(const std::vector<rtc::address>& localIPs, uint16_t port);
  virtual ~udpMux() = default;
  // The bound socket addresses.
  virtual std::vector<rtc::address> localAddrs() const = 0;
  // Registers the agent whose local ufrag this is; unregister when it goes.
  virtual void add(const std::string& ufrag, std::weak_ptr<packetSink> sink) = 0;
  virtual void remove(const std::string& ufrag) = 0;
  // Routes what arrives on this path to the sink (the agent is about to send on it).
  virtual void claim(const ice::path& via, std::weak_ptr<packetSink> sink) = 0;
  // Sends from the socket bound to via.local. Failures are dropped packets.
  virtual void send(const ice::path& via, std::span<const uint8_t> data) = 0;
  virtual void close() = 0;
};

struct tcpMuxSettings {
  // Packets a connection may have waiting for delivery; more are dropped.
  size_t readQueuePackets = 8;
  // Bytes a connection may have waiting to be written; a packet that does not fit is
  // dropped (as a UDP socket would) rather than stalling the sender.
  size_t writeBufferBytes = 262144;
  // A new connection must send a Binding Request within this time.
  std::chrono::milliseconds firstBindingTimeout{10000};
  // A connection opened by a Binding Request for a ufrag that no agent claims is kept
  // this long for an agent to appear.
  std::chrono::milliseconds aliveDuration{10000};
};

class tcpMux {
 public:
  // Takes over the listener: accepts until it is closed or close() is called.
  static std::shared_ptr<tcpMux> create(std::shared_ptr<tcpAcceptor> listener, tcpMuxSettings settings = {});
  virtual ~tcpMux() = default;
  virtual rtc::address localAddr() const = 0;
  virtual const tcpMuxSettings& settings() const = 0;
  virtual void add(const std::string& ufrag, std::weak_ptr<packetSink> sink) = 0;
  virtual void remove(const std::string& ufrag) = 0;
  // Writes one framed packet on the connection of that path (accepted here or dialed
  // with dial()). `full` when its write buffer had no room and the packet was dropped.
  enum class sendResult { queued, full, noConnection };
  virtual sendResult send(const ice::path& via, std::span<const uint8_t> data) = 0;
  // Open connections (for limits and tests).
  virtual size_t connections() const = 0;
  virtual void close() = 0;
};

// Active ICE-TCP: connections an agent dials itself (the offering side of an upstream
// to a server). Framing and write bounds as on the multiplexer.
class tcpDialer {
 public:
  static std::shared_ptr<tcpDialer> create(tcpMuxSettings settings = {});
  virtual ~tcpDialer() = default;
  // Sends on the connection to via.remote, dialing it first when there is none (the
  // packet waits for the connection). Packets arrive at sink with via.local as given.
  // False when the connection's write buffer is full and the packet was dropped.
  virtual bool send(const ice::path& via, std::span<const uint8_t> data, std::weak_ptr<packetSink> sink) = 0;
  virtual void close() = 0;
};

}  // namespace tarno::rtc::transport
