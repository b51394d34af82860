/*
 * Converts signaling messages to and from JSON text and builds the two fixed messages, error and
 * ended.
 */
#include "server/signal.h"

namespace tarno {

std::string candidateKey(const iceCandidateInit& c) {
  // An empty sdpMid still counts as set: "c" with mid "" gives "c|", not "c".
  if (!c.SDPMid) return c.Candidate;
  return c.Candidate + "|" + *c.SDPMid;
}

std::string encodeSignal(const signalMessage& m) { return json::encode(m); }

result<signalMessage> decodeSignal(std::string_view text) {
  json::options opts;
  opts.maxBytes = maxSignalMessageBytes;
  opts.allowUnknown = true;
  return json::decode<signalMessage>(text, opts);
}

signalMessage errorSignal(std::string_view message) {
  signalMessage m;
  m.Type = "error";
  m.Message = std::string(message);
  return m;
}

signalMessage endedSignal() {
  signalMessage m;
  m.Type = "ended";
  return m;
}

}  // namespace tarno
