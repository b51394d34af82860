/*
 * Keeps uploaded reports as one JSON file each in a private folder, limited by age, by number and
 * by upload rate. Opening the store checks the folder and prunes it once; each save that passes
 * the rate check prunes again before it counts the files. Rate counters live in memory and share
 * the mutex with pruning, so a save runs as one step.
 */
#include <system_error>

#include "common/crypto.h"
#include "common/random.h"
#include "diagnostics/diagnostic_files.h"
#include "diagnostics/diagnostics.h"

namespace tarno {

namespace fs = std::filesystem;

bool isDiagnosticFileName(std::string_view name) {
  constexpr std::string_view suffix = ".json";
  if (name.size() != 24 + suffix.size() || !name.ends_with(suffix)) return false;
  for (char c : name.substr(0, 24)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

result<std::unique_ptr<diagnosticStore>> newDiagnosticStore(const fs::path& dir) {
  if (!dir.is_absolute()) return fail("private diagnostic directory must be absolute");
  if (auto r = makePrivateDirs(dir); !r) return std::unexpected(r.error());
  std::error_code ec;
  // symlink_status does not follow a link, so a link to a folder is refused here, before the mode
  // is changed.
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st) || fs::is_symlink(st)) return fail("invalid private diagnostic directory");
  if (auto r = setPrivateDirMode(dir); !r) return std::unexpected(r.error());

  std::unique_ptr<diagnosticStore> s(new diagnosticStore());
  s->dir_ = dir;
  if (auto kept = s->prune(s->now()); !kept) return std::unexpected(kept.error());
  return s;
}

result<int> diagnosticStore::prune(wallClock::time_point now) {
  std::lock_guard g(mu_);
  // pruneLocked expects mu_ to be held, because save calls it while already holding the lock.
  return pruneLocked(now);
}

result<int> diagnosticStore::pruneLocked(wallClock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return fail("open " + dir_.string() + ": " + ec.message());
  int kept = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("read " + dir_.string() + ": " + ec.message());
    const auto& entry = *it;
    // Files with other names are neither deleted nor counted towards the capacity.
    if (!isDiagnosticFileName(entry.path().filename().string())) continue;
    auto st = fs::symlink_status(entry.path(), ec);
    if (ec) return fail("stat " + entry.path().string() + ": " + ec.message());
    if (!fs::is_regular_file(st)) continue;  // links, folders and devices are not ours
    auto mtime = fs::last_write_time(entry.path(), ec);
    if (ec) return fail("stat " + entry.path().string() + ": " + ec.message());
    auto modified = std::chrono::time_point_cast<wallClock::duration>(fs::file_time_type::clock::to_sys(mtime));
    if (now - modified >= retention) {
      fs::remove(entry.path(), ec);
      if (ec) return fail("remove " + entry.path().string() + ": " + ec.message());
      continue;
    }
    kept++;
  }
  if (ec) return fail("read " + dir_.string() + ": " + ec.message());
  return kept;
}

diagnosticSaveResult diagnosticStore::save(std::string_view clientAddr, const diagnosticReport& report) {
  std::lock_guard g(mu_);
  auto t = now();
  auto digest = sha256(clientAddr);
  // Rates are keyed by the digest, so the table does not hold client addresses.
  std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());

  if (t - total_.window >= rateWindow) total_ = createLimit{0, t};
  int clientCount = 0;
  if (auto it = ipRates_.find(key); it != ipRates_.end() && t - it->second.window < rateWindow) {
    clientCount = it->second.count;
  }
  // Both limits are checked before any disk work, so a client over its limit costs no directory
  // scan.
  if (clientCount >= perClientLimit || total_.count >= totalLimit) {
    return {{}, {}, 429, error("diagnostic rate limit")};
  }
  // Dropping expired clients here keeps the table from growing with every address seen.
  std::erase_if(ipRates_, [&](const auto& kv) { return t - kv.second.window >= rateWindow; });

  auto kept = pruneLocked(t);
  if (!kept) return {{}, {}, 503, kept.error()};
  if (*kept >= capacity) return {{}, {}, 507, error("diagnostic capacity reached")};

  auto id = randomID(idBytes);
  if (!id) return {{}, {}, 503, id.error()};
  std::string body;
  try {
    body = json::encode(diagnosticRecord{*id, t, report});
  } catch (const std::exception& e) {
    return {{}, {}, 400, error(std::string("encode diagnostic: ") + e.what())};
  }
  auto path = dir_ / (*id + ".json");
  if (auto w = writeNewPrivateFile(path, body); !w) {
    return {{}, {}, 503, w.error()};
  }

  auto& rec = ipRates_[key];
  // Counting starts only after the file is written, so refused or failed saves use up no quota. A
  // new entry has a window far in the past and therefore takes the else branch, which starts it at
  // 1.
  if (t - rec.window < rateWindow) {
    rec.count++;
  } else {
    rec = createLimit{1, t};
  }
  total_.count++;
  return {*id, path, 201, std::nullopt};
}

}  // namespace tarno
