// The parts of the broadcaster that need no session: the control tick, the cloud's
// relay node list, and the snapshot as the window shows it.
#include "app/broadcast.h"

#include "common/json.h"

namespace tarno {

namespace {

// What the cloud's client configuration carries for us; other members are the
// cloud's business (ICE servers today, more tomorrow).
struct relayConfigReply {
  std::vector<relayNode> Relays;
  static constexpr auto jsonFields() { return std::tuple{json::field("relays", &relayConfigReply::Relays)}; }
};

}  // namespace

int broadcastControlTick(nativeCapture& c, captureRateControl& control, int previous, captureTime t) {
  c.encoding.sample(t);
  int target = control.target(t);
  if (target != previous) c.setBitrate(target);
  return target;
}

result<std::vector<relayNode>> decodeRelayConfig(std::string_view body) {
  json::options opts;
  opts.maxBytes = broadcastConfigMaxBytes;
  opts.allowUnknown = true;
  auto reply = json::decode<relayConfigReply>(body, opts);
  if (!reply || reply->Relays.size() > broadcastMaxNodes) return fail(broadcastNodesFailedText);
  return reply->Relays;
}

windowSnapshot windowSnapshotOf(const broadcastSnapshot& s) {
  windowSnapshot w;
  w.state = s.Status.State;
  w.message = s.Status.Message;
  w.watchURL = s.Status.WatchURL;
  w.directViewers = s.Status.DirectViewers;
  w.relayViewers = s.Status.RelayViewers;
  w.preflight = s.Status.TCPPreflight;
  w.captureWidth = s.Capture.Width;
  w.captureHeight = s.Capture.Height;
  w.encodeUS = s.Capture.EncodeUS;
  w.captureWarning = s.Capture.Warning;
  w.targetBitrate = s.TargetBitrate;
  return w;
}

}  // namespace tarno
