/*
 * Checks the sanitiser with tables of small edits and the store against a real temporary
 * directory. The sanitiser tests start from one valid report, change it, and look at the verdict
 * or the rewritten values. The store tests share a fixture that opens a new store per test and
 * replaces its clock with a variable, so windows and expiry are crossed by assignment instead of
 * waiting. Results are judged both by the returned status and by the files left on disk.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>

#include "diagnostics/diagnostics.h"

using namespace tarno;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Baseline that passes the sanitiser with every optional section absent. Tests change one thing in
// it, so a refusal can be traced to that change; if this report became invalid, the refusal cases
// would pass for the wrong reason.
diagnosticReport validReport() {
  diagnosticReport r;
  r.Version = "2026.10.07-tcp-pressure";
  r.OS = "windows";
  r.Arch = "amd64";
  r.Client = "broadcast";
  r.State = "live";
  r.CollectedAt = wallClock::now();
  return r;
}

}  // namespace

TEST(SanitizeDiagnostic, AcceptsAndRefusesByTable) {
  struct tc {
    const char* name;
    // Edits a fresh report in place. The cases are generic lambdas, which std::function
    // instantiates for diagnosticReport.
    std::function<void(diagnosticReport&)> edit;
    bool ok;
  };
  // Limits are probed from both sides where possible, such as 16 and 17 errors or statuses 99,
  // 100, 599 and 600. The first entry changes nothing and so proves the baseline itself.
  std::vector<tc> cases = {
      {"valid", [](auto&) {}, true},
      {"dev version", [](auto& r) { r.Version = "dev"; }, true},
      {"dated version", [](auto& r) { r.Version = "20261007"; }, true},
      {"bad version", [](auto& r) { r.Version = "1.0"; }, false},
      {"version suffix upper case", [](auto& r) { r.Version = "2026.10.07-TCP"; }, false},
      {"os capitalised", [](auto& r) { r.OS = "Windows"; }, false},
      {"empty arch", [](auto& r) { r.Arch = ""; }, true},
      {"bad arch", [](auto& r) { r.Arch = "x86_64"; }, false},
      {"bad client", [](auto& r) { r.Client = "app"; }, false},
      {"bad state", [](auto& r) { r.State = "Live"; }, false},
      {"node ok", [](auto& r) { r.Node = "node-a"; }, true},
      {"node upper", [](auto& r) { r.Node = "Node"; }, false},
      {"node 33 bytes", [](auto& r) { r.Node = "a" + std::string(32, 'b'); }, false},
      {"16 errors", [](auto& r) { r.Errors.resize(16, diagnosticError{"http-failed"}); }, true},
      {"17 errors", [](auto& r) { r.Errors.resize(17, diagnosticError{"http-failed"}); }, false},
      {"25 peers", [](auto& r) { r.Peers.resize(25, diagnosticPeer{"direct", "connected"}); }, false},
      {"error code unknown", [](auto& r) { r.Errors = {diagnosticError{"bogus"}}; }, false},
      {"error stage bad", [](auto& r) { r.Errors = {diagnosticError{"none", "", "nowhere"}}; }, false},
      {"status 0", [](auto& r) { r.Errors = {diagnosticError{"http-response", "", "rooms", 0}}; }, true},
      {"status 99", [](auto& r) { r.Errors = {diagnosticError{"http-response", "", "rooms", 99}}; }, false},
      {"status 100", [](auto& r) { r.Errors = {diagnosticError{"http-response", "", "rooms", 100}}; }, true},
      {"status 599", [](auto& r) { r.Errors = {diagnosticError{"http-response", "", "rooms", 599}}; }, true},
      {"status 600", [](auto& r) { r.Errors = {diagnosticError{"http-response", "", "rooms", 600}}; }, false},
      {"sender negative target", [](auto& r) { r.Sender = diagnosticSender{.TargetBitrate = -1}; }, false},
      {"sender max target", [](auto& r) { r.Sender = diagnosticSender{.TargetBitrate = 24000000}; }, true},
      {"sender over target", [](auto& r) { r.Sender = diagnosticSender{.CeilingBitrate = 24000001}; }, false},
      {"sender fps 1001", [](auto& r) { r.Sender = diagnosticSender{.EncodedFPS = 1001}; }, false},
      {"sender fps inf", [](auto& r) { r.Sender = diagnosticSender{.EncodedFPS = INFINITY}; }, false},
      {"sender age over 7 days",
       [](auto& r) { r.Sender = diagnosticSender{.SampleAgeMilliseconds = 604800001}; }, false},
      {"sender peer role",
       [](auto& r) { r.Sender = diagnosticSender{.Peers = {diagnosticSenderPeer{.Role = "relay"}}}; }, false},
      {"sender peer cap remaining",
       [](auto& r) {
         // The role is a valid one here, unlike in the case above, so that only the remaining time
         // can cause the refusal.
         r.Sender = diagnosticSender{.Peers = {diagnosticSenderPeer{.Role = "direct", .CapRemainingMS = 60001}}};
       },
       false},
      {"peer role", [](auto& r) { r.Peers = {diagnosticPeer{"viewer", "connected"}}; }, false},
      {"peer rtt over", [](auto& r) { r.Peers = {diagnosticPeer{.Role = "direct", .State = "new", .RTTMs = 600001}}; },
       false},
      {"peer candidate type",
       [](auto& r) { r.Peers = {diagnosticPeer{.Role = "direct", .State = "new", .Local = diagnosticCandidate{"mdns"}}}; },
       false},
      {"stage state", [](auto& r) { r.Stages = tcpPreflight{.IPv6 = {"weird"}}; }, false},
      {"stage reason upper", [](auto& r) { r.Stages = tcpPreflight{.IPv4 = {"failed", "upnp", "Timeout"}}; }, false},
      {"reflection method bad",
       [](auto& r) { r.Stages = tcpPreflight{.Reflection = TCPStage{"ready", "magic"}}; }, false},
      {"natter targets 9", [](auto& r) { r.Natter = diagnosticNatter{.State = "stable", .MatchedTargets = 9}; }, false},
      {"natter observation label",
       [](auto& r) {
         r.Natter = diagnosticNatter{.State = "observed", .Observations = {{"Google", "observed"}}};
       },
       false},
      {"natter state", [](auto& r) { r.Natter = diagnosticNatter{.State = "ok"}; }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because both the edit and the sanitiser modify it.
    auto r = validReport();
    c.edit(r);
    auto got = sanitizeDiagnostic(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      // The text is the same for every refusal and does not tell which value was wrong, so the
      // case name is printed to identify it.
      EXPECT_EQ(got.error().text(), "invalid diagnostic schema") << c.name;
    }
  }
}

TEST(SanitizeDiagnostic, RewritesCanonicalForms) {
  auto r = validReport();
  // Two spellings of a method are normalised: "UPnP / TCP" shrinks to "upnp", and "VPS-Check" only
  // loses its capitals. IPv6 has a state but no method, which is accepted too.
  r.Stages = tcpPreflight{.IPv6 = {"checking"}, .IPv4 = {"mapped", "UPnP / TCP"}, .Reflection = TCPStage{"ready", "VPS-Check"}};
  r.Peers = {diagnosticPeer{.Role = "direct", .State = "connected", .Remote = diagnosticCandidate{.Scope = "global"}}};
  // Covers two steps of the reason cleaner at once: the address goes together with its port, and
  // the tab and the double line break each become a single space.
  r.Errors = {diagnosticError{.Code = "http-failed", .Reason = "dial 10.0.0.1:443\tfailed\n\nnow"}};
  ASSERT_TRUE(sanitizeDiagnostic(r));
  EXPECT_EQ(r.Stages->IPv4.Method, "upnp");
  EXPECT_EQ(r.Stages->Reflection->Method, "vps-check");
  EXPECT_EQ(r.Peers[0].Remote->Scope, "public");
  EXPECT_EQ(r.Errors[0].Reason, "dial [redacted] failed now");
}

TEST(CleanDiagnosticReason, PatternsAndCuts) {
  struct tc {
    std::string in, want;
  };
  // The words around a match have to survive, so that a reason stays readable, and so does the
  // comma after a token. Invalid UTF-8 empties the whole text. The control character case is split
  // into adjacent literals because a hex escape swallows every hex digit after it: "\x01b" would
  // be one character, not two.
  std::vector<tc> cases = {
      {"connect to https://cloud.example.com/api?x=1 failed", "connect to [redacted] failed"},
      {"Bearer abc.def next", "[redacted] next"},
      {"token=xyz, rest", "[redacted], rest"},
      {"publishToken: q1w2e3", "[redacted]"},
      {"peer 192.168.1.20:5000 gone", "peer [redacted] gone"},
      {"peer 8.8.8.8 gone", "peer [redacted] gone"},
      {"nic 00:1A:2b:3c:4D:5e down", "nic [redacted] down"},
      {"v6 2001:db8::1%eth0 down", "v6 [redacted] down"},
      {"id abcdefghijklmnopqrstuvwxyz0123 end", "id [redacted] end"},
      {"id abcdefghijklmnopqrstuvw end", "id abcdefghijklmnopqrstuvw end"},  // 23 characters stay
      {"mail someone@example.org now", "mail [redacted] now"},
      {"file C:\\Users\\me\\app.log missing", "file [redacted] missing"},
      {"file /home/me/x missing", "file [redacted] missing"},
      {"  a\t\tb\r\n\n c  ", "a b c"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d", "a b c d"},
      {"bad \xff utf8", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDiagnosticReason(c.in), c.want) << c.in;

  // Each of these characters takes three bytes in UTF-8, so the input is 600 bytes. A cut at 160
  // bytes would end inside the 54th character. The run has no spaces, yet it is not redacted as a
  // long token.
  std::string chinese;
  for (int i = 0; i < 200; i++) chinese += "错";
  auto cut = cleanDiagnosticReason(chinese);
  EXPECT_EQ(cut.size(), 160u * 3);  // 160 characters, not 160 bytes
}

// Gives each test its own directory, store and clock. Moving the clock member changes the time the
// store sees at its next call.
class DiagnosticStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs from sharing a directory.
    root = fs::temp_directory_path() / ("tarno-diag-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(root);
    // Neither level exists yet, so opening the store has to create both; OpeningRules then checks
    // the mode of each.
    dir = root / "a" / "b";
    auto s = newDiagnosticStore(dir);
    // A fatal failure in SetUp makes the framework skip the test body, which would otherwise use
    // an empty store pointer.
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    // Starts at the real time because expiry compares this clock with the modification times that
    // the file system gives to new files.
    clock = wallClock::now();
    store->now = [this] { return clock; };
  }
  void TearDown() override { fs::remove_all(root); }

  // Counts through the store's own name check, so foreign files are left out. The iterator throws
  // if the directory is gone.
  int fileCount() {
    int n = 0;
    for (auto& e : fs::directory_iterator(dir)) n += isDiagnosticFileName(e.path().filename().string());
    return n;
  }

  fs::path root, dir;
  std::unique_ptr<diagnosticStore> store;
  wallClock::time_point clock;
};

TEST_F(DiagnosticStoreTest, OpeningRules) {
  EXPECT_EQ(newDiagnosticStore("relative/dir").error().text(), "private diagnostic directory must be absolute");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: access for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::create_directories(root / "real");
  // The link points to an existing directory, so the refusal is due to the link itself and not to
  // a missing target.
  fs::create_symlink(root / "real", root / "link");
  EXPECT_EQ(newDiagnosticStore(root / "link").error().text(), "invalid private diagnostic directory");
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // line tries to open it as a store.
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(newDiagnosticStore(root / "file"));
}

TEST_F(DiagnosticStoreTest, SavesPrivateRecordFiles) {
  auto r = validReport();
  auto saved = store->save("198.51.100.7", r);
  ASSERT_FALSE(saved.err) << saved.err->text();
  EXPECT_EQ(saved.status, 201);
  EXPECT_EQ(saved.id.size(), 24u);
  EXPECT_EQ(saved.path, dir / (saved.id + ".json"));
  struct stat st {};
  ASSERT_EQ(::stat(saved.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(saved.path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string body((std::istreambuf_iterator<char>(in)), {});
  auto rec = json::decode<diagnosticRecord>(body);
  ASSERT_TRUE(rec) << body;
  EXPECT_EQ(rec->ID, saved.id);
  EXPECT_EQ(rec->Report.Version, r.Version);
  // Exact equality requires the JSON time format to keep the clock's full resolution.
  EXPECT_EQ(rec->ReceivedAt, clock);
}

TEST_F(DiagnosticStoreTest, PerClientAndTotalWindows) {
  auto r = validReport();
  auto start = clock;
  // The store does not need a well-formed address here: the text only serves as a key, so short
  // names can stand for clients.
  for (int i = 0; i < 3; i++) EXPECT_EQ(store->save("a", r).status, 201);
  clock = start + 9min;
  auto fourth = store->save("a", r);
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.err->text(), "diagnostic rate limit");
  clock = start + 10min;  // the first upload's window has ended
  EXPECT_EQ(store->save("a", r).status, 201);
  // Three early uploads and one in the new window; the refused one left no file.
  EXPECT_EQ(fileCount(), 4);
  EXPECT_EQ(store->save("b", r).status, 201);  // other addresses have their own count
}

TEST_F(DiagnosticStoreTest, GlobalWindow) {
  auto r = validReport();
  auto start = clock;
  // Each upload comes from a different client, so the limit of 3 per client is never reached and
  // only the total of 30 can refuse the next one.
  for (int i = 0; i < 30; i++) ASSERT_EQ(store->save("c" + std::to_string(i), r).status, 201) << i;
  clock = start + 9min;
  EXPECT_EQ(store->save("fresh", r).status, 429);
  clock = start + 10min;
  EXPECT_EQ(store->save("fresh", r).status, 201);
  // A new window resets the count but deletes nothing: 30 earlier files plus one.
  EXPECT_EQ(fileCount(), 31);
}

TEST_F(DiagnosticStoreTest, CapacityAndPrune) {
  auto r = validReport();
  for (int i = 0; i < 500; i++) {
    // Twenty letters and four digits make the 24 characters of a store name. Starting at 1000
    // keeps the number at four digits up to 1499.
    std::string name = std::string(20, 'x') + std::to_string(1000 + i) + ".json";
    std::ofstream(dir / name) << "{}";
  }
  std::ofstream(dir / "notes.txt") << "not ours";
  std::ofstream(dir / "short.json") << "not ours";
  auto full = store->save("a", r);
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.err->text(), "diagnostic capacity reached");
  // Refused uploads are not counted: after more refusals than one address may upload
  // in a window, that address still gets the first free place.
  for (int i = 0; i < diagnosticStore::perClientLimit; i++) EXPECT_EQ(store->save("a", r).status, 507) << i;
  auto freed = dir / (std::string(20, 'x') + "1499.json");
  fs::remove(freed);
  // The directory now holds 499 store files and two foreign ones, 501 entries in all. Admission
  // shows that the foreign files are not counted towards the capacity of 500.
  auto admitted = store->save("a", r);
  EXPECT_EQ(admitted.status, 201) << (admitted.err ? admitted.err->text() : "");
  // Swaps the new record for the file removed before, so the store is back at exactly 500 and the
  // last upload needs pruning to get a place.
  fs::remove(admitted.path);
  std::ofstream(freed) << "{}";

  // Exactly 7 days old counts as expired.
  auto old = fs::last_write_time(dir / (std::string(20, 'x') + "1000.json"));
  // File times use their own clock with its own epoch, so the value is converted to system time
  // before the seven days are added.
  clock = std::chrono::time_point_cast<wallClock::duration>(fs::file_time_type::clock::to_sys(old)) + std::chrono::hours(24 * 7);
  store->now = [this] { return clock; };
  // The foreign files are aged as well, so their survival below is due to their names and not to
  // their age.
  for (auto& e : fs::directory_iterator(dir)) fs::last_write_time(e.path(), old);
  EXPECT_EQ(store->save("a", r).status, 201);
  // All 500 expired files are gone and only the new record is left.
  EXPECT_EQ(fileCount(), 1);
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "short.json"));
}

// A record that cannot be written whole is removed (no partial file stays) and the
// upload is refused with 503; that failure costs the client none of its uploads.
TEST_F(DiagnosticStoreTest, FailedWriteLeavesNoFileAndIs503) {
  auto r = validReport();
  {
    // Files may not grow past 16 bytes for a moment: the record's write fails half-way.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the size limit. Once it is
    // ignored, the write fails with an error that the store can handle.
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // Only the soft limit is lowered, so an unprivileged process can raise it again. The
    // 24-character id alone is longer than 16 bytes, so no record can fit.
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto saved = store->save("a", r);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and signal are restored before the checks, because they apply to the whole process,
    // including test output that is redirected to a file.
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(saved.status, 503);
    ASSERT_TRUE(saved.err);
    EXPECT_EQ(saved.err->text(), "diagnostic write failed");
  }
  EXPECT_EQ(fileCount(), 0) << "the partial record was removed";
  // Same client and same clock as the failed upload: had that one been counted, the third of these
  // would get 429.
  for (int i = 0; i < diagnosticStore::perClientLimit; i++) EXPECT_EQ(store->save("a", r).status, 201) << i;
  EXPECT_EQ(fileCount(), diagnosticStore::perClientLimit);
}

// A store folder that cannot be read any more (here: removed under the server) fails
// the pruning step before anything is written: 503, and no folder is made again.
TEST_F(DiagnosticStoreTest, PruneFailureIs503) {
  fs::remove_all(dir);
  auto saved = store->save("a", validReport());
  EXPECT_EQ(saved.status, 503);
  ASSERT_TRUE(saved.err);
  // Only the start is compared, since the rest is the system's own error text and varies.
  EXPECT_TRUE(saved.err->text().starts_with("open " + dir.string() + ": ")) << saved.err->text();
  EXPECT_FALSE(fs::exists(dir));
}
