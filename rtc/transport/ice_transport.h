#pragma once
// The ICE transport: drives one sans-IO ICE agent with real sockets (the shared
// multiplexers or its own), the runtime's clock and a timer; gathers host candidates
// per the settings; sends media over the selected pair.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/ice/agent.h"
#include "rtc/transport/settings.h"

namespace tarno::rtc::transport {

class iceTransport {
 public:
  // Observers run on the transport's strand, in order of the changes. Add them before
  // start(); several may be added.
  virtual void onStateChange(std::function<void(ice::state)> fn) = 0;
  virtual void onSelectedChange(std::function<void(const ice::pairInfo&)> fn) = 0;
  // The one receiver of non-STUN packets (DTLS, SRTP) from paths the checks validated.
  // Runs on the reading task of that path (one path carries the association at a
  // time); the bytes may be changed in place and are gone after return.
  virtual void setPacketHandler(std::function<void(std::span<uint8_t>)> fn) = 0;

  // Shorthand for the three above (empty members are skipped).
  struct callbacks {
    std::function<void(ice::state)> onState;
    std::function<void(const ice::pairInfo&)> onSelected;
    std::function<void(std::span<uint8_t>)> onPacket;
  };
  void setCallbacks(callbacks cb) {
    if (cb.onState) onStateChange(std::move(cb.onState));
    if (cb.onSelected) onSelectedChange(std::move(cb.onSelected));
    if (cb.onPacket) setPacketHandler(std::move(cb.onPacket));
  }

  // Gathers host candidates at once (no server-reflexive gathering: our peers are
  // servers with public addresses or browsers that find us by prflx).
  static result<std::shared_ptr<iceTransport>> create(const iceSettings& settings, ice::role r,
                                                      ice::credentials local = ice::credentials::random());
  virtual ~iceTransport() = default;
  virtual boost::asio::any_io_executor executor() const = 0;

  virtual const ice::credentials& localCredentials() const = 0;
  virtual std::vector<ice::candidate> localCandidates() const = 0;
  virtual ice::role currentRole() const = 0;
  virtual ice::state currentState() const = 0;

  virtual void setRemoteCredentials(const std::string& ufrag, const std::string& pwd) = 0;
  // Trickled or described candidates; mDNS names and unusable types are ignored.
  virtual void addRemoteCandidate(const ice::candidate& c) = 0;
  // The peer signalled the end of its candidates.
  virtual void setRemoteCandidatesComplete() = 0;
  // Starts connectivity checks (and answers checks that already arrived).
  virtual void start() = 0;

  // Sends one packet over the selected pair; an error before a pair is selected or
  // after close. Returns the bytes handed on, 0 when a TCP path's write buffer was
  // full and the packet was dropped (UDP cannot tell). Safe from any thread.
  virtual result<size_t> send(std::span<const uint8_t> data) = 0;
  virtual std::optional<ice::pairInfo> selected() const = 0;
  // Closes the agent and releases its multiplexer registrations and connections.
  virtual void close() = 0;
};

}  // namespace tarno::rtc::transport
