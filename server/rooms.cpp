// The rooms model: lookup, the public description, removal and the "room" updates every
// party of a room gets. The HTTP side (create, list, status, delete, janitor):
// rooms_api.cpp.

#include "server/server.h"
#include "server/server_internal.h"

namespace tarno {


std::shared_ptr<room> server::findRoom(const std::string& id) {
  std::lock_guard g(mu);
  auto it = rooms.find(id);
  return it == rooms.end() ? nullptr : it->second;
}

roomInfo server::infoLocked(const room& rm) const {
  roomInfo info;
  info.ID = rm.id;
  info.Title = rm.title;
  info.Viewers = static_cast<int>(rm.viewers.size());
  if (rm.startedAt != wallClock::time_point{}) info.StartedAt = formatRFC3339(rm.startedAt);
  info.Mode = rm.mode;
  info.RateControl = rm.rateControl;
  info.TCPPreflight = rm.preflight;
  if (rm.mode == "direct") {
    for (const auto& v : rm.viewers) {
      if (v->direct) info.DirectViewers++;
      else info.RelayViewers++;
    }
    info.RelayActive = rm.publisher && rm.hasVideo;
    info.OwnerRecovering = rm.resumable && !rm.owner;
    info.RelayRecovering = rm.resumable && info.RelayViewers > 0 && !info.RelayActive;
  }
  return info;
}

void server::removeRoom(const std::shared_ptr<room>& rm, const std::shared_ptr<session>& spare,
                        std::optional<wallClock::time_point> cutoff, std::optional<uint64_t> ownerEpoch) {
  std::vector<std::shared_ptr<session>> sessions;
  {
    std::lock_guard g(mu);
    auto it = rooms.find(rm->id);
    if (it == rooms.end() || it->second != rm) return;
    if (ownerEpoch && (rm->owner || rm->ownerEpoch != *ownerEpoch)) return;
    if (cutoff && (rm->startedAt != wallClock::time_point{} || rm->createdAt >= *cutoff)) return;
    rooms.erase(it);
    if (rm->ownerTimeout) rm->ownerTimeout->cancel(), rm->ownerTimeout.reset();
    if (rm->pendingPLI) rm->pendingPLI->cancel(), rm->pendingPLI.reset();
    rm->done.fire();
    auto add = [&](const std::shared_ptr<session>& s) {
      if (s && s != spare && std::find(sessions.begin(), sessions.end(), s) == sessions.end()) sessions.push_back(s);
    };
    add(rm->publisher);
    add(rm->owner);
    for (const auto& v : rm->viewers) add(v);
    // A removed room keeps no sessions: they refer to it, and it must not keep them alive.
    rm->publisher = nullptr;
    rm->owner = nullptr;
    rm->viewers.clear();
    rm->directPeers.clear();
  }
  for (auto& s : sessions) closeFinalLater(s, endedSignal());
}

void server::broadcastRoom(const std::shared_ptr<room>& rm) {
  signalMessage m;
  std::vector<std::shared_ptr<session>> to;
  {
    std::lock_guard g(mu);
    auto it = rooms.find(rm->id);
    if (it == rooms.end() || it->second != rm) return;
    m.Type = "room";
    m.Room = infoLocked(*rm);
    if (rm->publisher) to.push_back(rm->publisher);
    if (rm->owner) to.push_back(rm->owner);
    to.insert(to.end(), rm->viewers.begin(), rm->viewers.end());
  }
  for (auto& s : to) send(s, m);
}

}  // namespace tarno
