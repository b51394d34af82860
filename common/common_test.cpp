#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>

#include "common/base64.h"
#include "common/context.h"
#include "common/crypto.h"
#include "common/file.h"
#include "common/json.h"
#include "common/random.h"
#include "common/retry.h"
#include "common/runtime.h"
#include "common/runtime_threads.h"
#include "common/sync.h"
#include "common/time.h"

using namespace tarno;
using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(RandomID, LengthsAndAlphabet) {
  for (auto [n, want] : std::vector<std::pair<size_t, size_t>>{{12, 16}, {16, 22}, {24, 32}, {32, 43}}) {
    auto id = randomID(n);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), want) << n;
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto back = base64URLDecode(*id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), n);
  }
  EXPECT_NE(*randomID(16), *randomID(16));
}

TEST(Base64, KnownVectorsAndStrictDecoding) {
  EXPECT_EQ(base64Encode(std::string_view("")), "");
  EXPECT_EQ(base64Encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64Encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_FALSE(base64Decode("Zg="));     // bad padding
  EXPECT_FALSE(base64Decode("Zh=="));    // non-zero leftover bits
  EXPECT_FALSE(base64URLDecode("ab+c"));  // wrong alphabet
  auto d = base64Decode("Zm9vYmE=");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "fooba");
}

TEST(Crypto, HmacShaAndConstantTimeEqual) {
  // RFC 2202 test cases 2, 6 (a key longer than a block) and 7, and an empty key.
  EXPECT_EQ(hexEncode(hmacSHA1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  const std::string longKey(80, '\xaa');
  EXPECT_EQ(hexEncode(hmacSHA1(longKey, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hexEncode(hmacSHA1(longKey, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")),
            "e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
  EXPECT_EQ(hexEncode(hmacSHA1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  EXPECT_EQ(hexEncode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
}

TEST(Time, RFC3339) {
  auto t = wallClock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339Nano(t + std::chrono::milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatRFC3339(t + std::chrono::milliseconds(999)), "2023-11-14T22:13:20Z");
  auto p = parseRFC3339("2023-11-14T23:13:20.5+01:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t + std::chrono::milliseconds(500));
  EXPECT_FALSE(parseRFC3339("2023-11-14 22:13:20Z"));
  EXPECT_FALSE(parseRFC3339("2023-02-30T00:00:00Z"));
}

struct inner {
  int N = 0;
  static constexpr auto jsonFields() { return std::tuple{json::field("n", &inner::N)}; }
};
struct sample {
  std::string Type;
  std::string Room;
  int Count = 0;
  bool Live = false;
  std::vector<std::string> Tags;
  std::optional<inner> In;
  double Ratio = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &sample::Type), json::omitEmpty("room", &sample::Room),
                      json::omitEmpty("count", &sample::Count), json::field("live", &sample::Live),
                      json::omitEmpty("tags", &sample::Tags), json::omitEmpty("in", &sample::In),
                      json::omitEmpty("ratio", &sample::Ratio)};
  }
};

TEST(Json, EncodesInDeclaredOrderAndOmitsEmpty) {
  sample s{.Type = "room", .Room = "", .Count = 3, .Live = false, .Tags = {}, .In = inner{7}, .Ratio = 0.25};
  EXPECT_EQ(json::encode(s), R"({"type":"room","count":3,"live":false,"in":{"n":7},"ratio":0.25})");
  sample e{.Type = "a\"b\n\x01<"};
  EXPECT_EQ(json::encode(e), R"({"type":"a\"b\n\u0001<","live":false})");
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(json::encode(m), R"({"a":1,"b":2})");
  EXPECT_EQ(json::encode(std::string("\xff")), "\"\xEF\xBF\xBD\"");
}

TEST(Json, StrictAndLenientDecoding) {
  struct testCase {
    const char* text;
    json::options opts;
    bool ok;
    errc code;
  };
  std::vector<testCase> cases = {
      {R"({"type":"x","count":2,"tags":["a"],"in":{"n":1}})", {}, true, errc::none},
      {R"({"type":"x","extra":1})", {}, false, errc::unknown_member},
      {R"({"type":"x","extra":1})", {.allowUnknown = true}, true, errc::none},
      {R"({"type":"x"} {"type":"y"})", {}, false, errc::trailing_data},
      {R"({"type":"x"}   )", {}, true, errc::none},
      {R"({"type":"x"} junk)", {.allowTrailing = true}, true, errc::none},
      {R"({"type":"x"})", {.maxBytes = 5}, false, errc::too_large},
      {R"({"type":5})", {}, false, errc::none},
      {R"({"count":1.5})", {}, false, errc::none},
      {R"({"type":"x")", {}, false, errc::none},
      {R"([1,2])", {}, false, errc::none},
      {R"({"in":{"n":1,"m":2}})", {}, false, errc::unknown_member},
  };
  for (const auto& c : cases) {
    auto r = json::decode<sample>(c.text, c.opts);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().code(), c.code) << c.text << ": " << r.error().text();
    }
  }
  auto r = json::decode<sample>(R"({"type":"x","count":2,"tags":["a","b"],"in":{"n":1},"live":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Count, 2);
  EXPECT_EQ(r->Tags.size(), 2u);
  EXPECT_TRUE(r->Live);
  ASSERT_TRUE(r->In);
  EXPECT_EQ(r->In->N, 1);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  context root;
  auto a = root.child();
  auto b = a.child();
  auto c = root.child();
  int calls = 0;
  auto reg = b.onDone([&] { ++calls; });
  a.cancel();
  EXPECT_TRUE(a.isDone());
  EXPECT_TRUE(b.isDone());
  EXPECT_FALSE(root.isDone());
  EXPECT_FALSE(c.isDone());
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(b.err());
  EXPECT_TRUE(b.err()->is(errc::canceled));
  a.cancel();
  EXPECT_EQ(calls, 1);
  // A child of an ended context starts ended.
  EXPECT_TRUE(a.child().isDone());
  // Unregistered callbacks do not run.
  int later = 0;
  {
    auto r2 = c.onDone([&] { ++later; });
  }
  c.cancel();
  EXPECT_EQ(later, 0);
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  context root;
  auto d = root.withTimeout(30ms);
  auto dd = d.withTimeout(10s);  // a child cannot outlive its parent's deadline
  EXPECT_EQ(*dd.deadline(), *d.deadline());
  runBlocking([](context d) -> asio::awaitable<void> { co_await d.done(); }(d));
  ASSERT_TRUE(d.err());
  EXPECT_TRUE(d.err()->is(errc::deadline_exceeded));
  EXPECT_EQ(d.err()->text(), "context deadline exceeded");
  EXPECT_TRUE(dd.isDone());
  EXPECT_FALSE(root.isDone());
}

TEST(Context, SpawnedTaskSeesCancellationAndReturnsQuietly) {
  context ctx;
  std::promise<std::string> how;
  auto f = how.get_future();
  spawn(ctx, [](std::promise<std::string>& how) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    struct guard {
      std::promise<std::string>& p;
      ~guard() { p.set_value("unwound"); }
    } g{how};
    co_await t.async_wait(asio::use_awaitable);
  }(how));
  std::this_thread::sleep_for(20ms);
  ctx.cancel();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "unwound");
}

// A task spawned from a runtime thread must not run inside spawn: the spawner may hold
// a lock or be inside a once-only step (closing a session) that the task re-enters.
TEST(Context, SpawnNeverRunsTheTaskInline) {
  runBlocking([]() -> asio::awaitable<void> {
    std::atomic<bool> ran{false};
    event finished;
    spawn(context(), [](std::atomic<bool>& ran, event finished) -> asio::awaitable<void> {
      ran = true;
      finished.fire();
      co_return;
    }(ran, finished));
    EXPECT_FALSE(ran.load());
    co_await finished.wait();
    EXPECT_TRUE(ran.load());
  }());
}

// A task that absorbs its cancellation (a wait that also ends on the context) and then
// returns normally must end quietly, however the cancellation and the return interleave.
TEST(Context, TaskThatReturnsAfterAbsorbingCancellation) {
  constexpr int tasks = 50;
  std::atomic<int> finished{0};
  std::vector<context> ctxs(tasks);
  for (auto& c : ctxs) {
    spawn(c, [](context c, std::atomic<int>& finished) -> asio::awaitable<void> {
      co_await waitRetry(c, 1h);
      finished++;
    }(c, finished));
  }
  std::this_thread::sleep_for(20ms);
  // Half are cancelled from the test's thread, half from tasks of the runtime.
  for (int i = 0; i < tasks; i += 2) ctxs[i].cancel();
  for (int i = 1; i < tasks; i += 2) {
    runBlocking([](context c) -> asio::awaitable<void> {
      c.cancel();
      co_return;
    }(ctxs[i]), newStrand());
  }
  auto end = std::chrono::steady_clock::now() + 5s;
  while (finished < tasks && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(finished, tasks);

  // A task spawned on a context that has already ended does not run and ends quietly.
  for (int i = 0; i < tasks; i++) {
    context ended;
    ended.cancel();
    spawn(ended, [](std::atomic<int>& finished) -> asio::awaitable<void> {
      finished++;
      co_return;
    }(finished));
  }
  std::this_thread::sleep_for(100ms);  // the tasks' completion handlers have run by now
  EXPECT_EQ(finished, tasks);
}

TEST(RuntimeThreads, CountsAsWritten) {
  const std::pair<std::string_view, std::optional<unsigned>> cases[] = {
      {"1", 1u}, {"4", 4u}, {"256", 256u}, {"0", std::nullopt},  {"257", std::nullopt}, {"-2", std::nullopt},
      {"", std::nullopt}, {"2x", std::nullopt}, {" 2", std::nullopt}, {"99999999999", std::nullopt}};
  for (auto [text, want] : cases) EXPECT_EQ(parseRuntimeThreads(text), want) << text;
}

TEST(WaitRetry, TimerOrContext) {
  context ctx;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runBlocking(waitRetry(ctx, 20ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  auto c2 = ctx.withTimeout(20ms);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runBlocking(waitRetry(c2, 1h)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(retryBackoff(0), 500ms);
  EXPECT_EQ(retryBackoff(3), 4000ms);
  EXPECT_EQ(retryBackoff(4), 8000ms);
  EXPECT_EQ(retryBackoff(9), 8000ms);
}

TEST(Sync, BoundedQueueDropsWhenFullAndWakesTakers) {
  boundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_TRUE(q.tryPut(2));
  EXPECT_FALSE(q.tryPut(3));
  EXPECT_EQ(q.takeAll(), (std::vector<int>{1, 2}));
  std::thread producer([q] {
    std::this_thread::sleep_for(10ms);
    q.tryPut(7);
    q.close();
  });
  auto got = runBlocking([](boundedQueue<int> q) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await q.take()) out.push_back(*v);
    co_return out;
  }(q));
  producer.join();
  EXPECT_EQ(got, std::vector<int>{7});
  EXPECT_FALSE(q.tryPut(8));
}

TEST(Sync, EventWaitCanLoseARace) {
  using namespace asio::experimental::awaitable_operators;
  event never, later;
  std::thread t([later] {
    std::this_thread::sleep_for(10ms);
    later.fire();
  });
  auto idx = runBlocking([](event a, event b) -> asio::awaitable<size_t> {
    auto r = co_await (a.wait() || b.wait());
    co_return r.index();
  }(never, later));
  t.join();
  EXPECT_EQ(idx, 1u);
  EXPECT_TRUE(later.fired());
  EXPECT_FALSE(never.fired());
}

TEST(File, AtomicReplace) {
  auto dir = std::filesystem::temp_directory_path() / ("tarno-file-" + *randomID(6));
  std::filesystem::create_directories(dir);
  auto p = dir / "nodes.json";
  ASSERT_TRUE(writeFileAtomic(p, "old", 0600));
  ASSERT_TRUE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(*readFileLimited(p, 100), "new");
  EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Failure leaves the old file and no temporary behind.
  auto bad = writeFileAtomic(dir / "missing" / "x.json", "data");
  EXPECT_FALSE(bad);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  auto big = readFileLimited(p, 2);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(errc::too_large));
  EXPECT_EQ(*readFileLimited(p, 3), "new") << "a file of exactly the limit is read";
  auto missing = readFileLimited(dir / "absent.json", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "absent.json").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}
