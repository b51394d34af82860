/*
 * Checks, without opening a window, the bitrate tick, the relay list decoder, the status and
 * metrics lines, and the headless flags, server origin and printer. Where time matters it is
 * passed in as a value, so intervals of several seconds are tested without sleeping. Rejected
 * input is compared with the complete error text, so rewording a message in the program means
 * changing it here too. The printer tests write to a memory stream and count the lines that come
 * out.
 */
#include "app/broadcast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/headless.h"
#include "common/runtime.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;

// A fixed instant, used both as the rate control's clock and as the base of the tick times.
const captureTime t0 = captureTime{} + 1h;

// ---- control loop -------------------------------------------------------------------------

TEST(Broadcaster, ControlTickSendsATargetOnlyWhenItChanged) {
  context ctx;
  auto c = *newNativeCapture(ctx, false);
  auto control = captureRateControl::create([] { return t0; });
  control->reset(2'000'000, t0);

  // No viewer: the target stays at the start bitrate, and nothing goes to the worker.
  int previous = 2'000'000;
  // Each result becomes the next call's previous target, at 500, 1000 and 1500 ms after the reset.
  for (int i = 1; i <= 3; i++) previous = broadcastControlTick(*c, *control, previous, t0 + i * 500ms);
  EXPECT_EQ(previous, 2'000'000);
  EXPECT_TRUE(c->rate.takeAll().empty());

  // A viewer budget lowers it: exactly one value goes out, and again nothing after.
  control->viewerBudget("v", 900'000);
  previous = broadcastControlTick(*c, *control, previous, t0 + 2s);
  // This tick starts from the 900,000 the one before returned, so a second entry in the list below
  // would mean an unchanged target was sent again.
  previous = broadcastControlTick(*c, *control, previous, t0 + 2500ms);
  EXPECT_EQ(previous, 900'000);
  EXPECT_EQ(c->rate.takeAll(), std::vector<int>{900'000});
  EXPECT_EQ(c->pacingBitrate.load(), 900'000);
}

// ---- relay node list ------------------------------------------------------------------------

std::string configWith(int nodes) {
  // The iceServers member is there to show that the decoder accepts a body holding more than the
  // relay list.
  std::string body = R"({"iceServers":[{"urls":["stun:stun.example:3478"]}],"relays":[)";
  for (int i = 0; i < nodes; i++) {
    if (i) body += ",";
    body += R"({"id":"n)" + std::to_string(i) + R"(","name":"节点 )" + std::to_string(i) + R"("})";
  }
  return body + "]}";
}

TEST(Broadcaster, RelayConfigDecoding) {
  auto nine = decodeRelayConfig(configWith(9));
  ASSERT_TRUE(nine) << nine.error().text();
  ASSERT_EQ(nine->size(), 9u);
  // The last field comes back empty because configWith writes only an id and a name for each node.
  EXPECT_EQ((*nine)[3], (relayNode{"n3", "节点 3", ""}));
  // An empty list is a valid answer, not an error.
  EXPECT_TRUE(decodeRelayConfig(R"({"relays":[]})")->empty());

  // Each body breaks one rule. The last is a valid document of 13 characters followed by the
  // maximum number of spaces, so it is 13 bytes too long and only its length can reject it.
  const std::string bad[] = {
      configWith(10),                                      // more than nine nodes
      R"({"relays":[{"id":"a","name":"A"}]} {"x":1})",     // trailing data
      R"({"relays":{"id":"a"}})",                          // not a list
      R"({"relays":[{"id":"a","name":"A","url":5}]})",     // wrong member type
      R"(not json)",
      R"({"relays":[]})" + std::string(broadcastConfigMaxBytes, ' '),  // longer than the bound
  };
  for (auto& body : bad) {
    auto r = decodeRelayConfig(body);
    // The cut at 80 characters keeps the space-padded body from flooding the failure output.
    ASSERT_FALSE(r) << body.substr(0, 80);
    EXPECT_EQ(r.error().text(), broadcastNodesFailedText);
  }
}

// ---- what the window shows ------------------------------------------------------------------

TEST(Broadcaster, SnapshotAsTheWindowShowsIt) {
  broadcastSnapshot s;
  s.Status.State = "live";
  s.Status.Message = broadcastLiveMessage;
  s.Status.WatchURL = "https://cloud.example/?room=abc";
  s.Status.DirectViewers = 2;
  s.Status.RelayViewers = 1;
  // A failed stage reads 不通, a ready one 通 and a checking one 检查. No NAT part follows, as that
  // needs a reflection stage.
  s.Status.TCPPreflight = tcpPreflight{{"failed"}, {"ready"}, {"mapped"}, {"checking"}, std::nullopt};
  s.Capture.Width = 1280;
  s.Capture.Height = 720;
  s.Capture.EncodeUS = 3456;
  s.TargetBitrate = 1'850'000;
  auto w = windowSnapshotOf(s);
  EXPECT_EQ(w.watchURL, s.Status.WatchURL);
  EXPECT_EQ(statusLine({}, w), "NVENC / LIVE / TCP6 不通 · TCP4 通 · 中转 检查");
  // 3456 µs is 3.456 ms and rounds to 3.5; 1,850,000 bit/s is 1.85 Mbps.
  EXPECT_EQ(metricsLine(w), "1280x720 / 1.85 Mbps / 编码 3.5 ms / 直连 2 · 中转 1");
  s.Capture.Warning = "画面更新缓慢";
  // The preflight result is still set here, but a capture warning takes its place in the line.
  EXPECT_EQ(statusLine({}, windowSnapshotOf(s)), "NVENC / LIVE / 画面更新缓慢");
}

// ---- headless flags -------------------------------------------------------------------------

TEST(Headless, Flags) {
  // The typed parameter lets the cases below pass plain braced lists.
  auto parse = [](std::vector<std::string_view> args) { return parseHeadlessFlags(args); };
  // Covers both ways of giving a value: as the next argument and after an equals sign.
  auto o = parse({"--headless", "--screen", "1", "--quality=1080p60", "--node", "tokyo-1", "--audio", "--mic",
                  "--server", "http://127.0.0.1:8080"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->headless);
  EXPECT_EQ(o->screen, 1);
  EXPECT_EQ(o->quality, 1);
  EXPECT_EQ(o->node, "tokyo-1");
  EXPECT_TRUE(o->audio && o->mic);
  EXPECT_EQ(o->server, "http://127.0.0.1:8080");
  auto p = headlessParams(*o, 3);
  // The screen comes from the second argument, not from the 1 that was parsed into the options.
  EXPECT_EQ(p.Screen, 3);
  EXPECT_EQ(p.Height, 1080);
  EXPECT_EQ(p.FPS, 60);
  EXPECT_EQ(p.Bitrate, 3'000'000);

  // A quality may be given by preset index or by name; both forms give 2 here.
  EXPECT_EQ(parse({"--quality", "2"})->quality, 2);
  EXPECT_EQ(parse({"--quality", "720p30"})->quality, 2);
  EXPECT_FALSE(parse({})->screen);
  auto lab = parse({"--no-upnp", "--tcp-stun", "10.0.0.1:3478,stun.test:80"});
  ASSERT_TRUE(lab) << lab.error().text();
  EXPECT_TRUE(lab->noUPnP);
  EXPECT_EQ(lab->tcpStun, (std::vector<std::string>{"10.0.0.1:3478", "stun.test:80"}));
  EXPECT_TRUE(parse({})->tcpStun.empty());

  struct badCase {
    std::vector<std::string_view> args;
    const char* text;
  };
  // The values sit just outside what is accepted: index 3 is one past the last preset, "1x" has a
  // character after the number, "a:1,,b:2" has an empty entry and "stun.test" lacks a port.
  const badCase bad[] = {
      {{"--screen"}, "tarno-broadcast: --screen needs a value"},
      {{"--screen", "-1"}, "tarno-broadcast: invalid --screen \"-1\" (a monitor index: 0, 1, …)"},
      {{"--screen", "1x"}, "tarno-broadcast: invalid --screen \"1x\" (a monitor index: 0, 1, …)"},
      {{"--quality", "3"}, "tarno-broadcast: invalid --quality \"3\" (720p60, 1080p60 or 720p30)"},
      {{"--node", "Tokyo"}, "tarno-broadcast: --node: 中转节点无效"},
      {{"--audio=yes"}, "tarno-broadcast: --audio takes no value"},
      {{"--no-upnp=1"}, "tarno-broadcast: --no-upnp takes no value"},
      {{"--tcp-stun", "a:1,,b:2"}, "tarno-broadcast: invalid --tcp-stun \"a:1,,b:2\" (host:port,…)"},
      {{"--tcp-stun", "stun.test"}, "tarno-broadcast: invalid --tcp-stun \"stun.test\" (host:port,…)"},
      {{"--fps", "30"}, "tarno-broadcast: unknown flag \"--fps\""},
      {{"screen"}, "tarno-broadcast: unknown flag \"screen\""},
  };
  for (auto& c : bad) {
    auto r = parse(c.args);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(Headless, OriginFromFlagEnvironmentOrDefault) {
  headlessOptions o;
  EXPECT_EQ(*headlessOrigin(o, nullptr), broadcastDefaultOrigin);
  // An empty environment value counts as unset.
  EXPECT_EQ(*headlessOrigin(o, ""), broadcastDefaultOrigin);
  // The trailing slash is dropped, but a longer path is refused in the loop below.
  EXPECT_EQ(*headlessOrigin(o, "https://cloud.example/"), "https://cloud.example");
  o.server = "http://127.0.0.1:8080";
  // The flag wins over the environment.
  EXPECT_EQ(*headlessOrigin(o, "https://cloud.example"), "http://127.0.0.1:8080");
  for (auto bad : {"ftp://cloud.example", "https://cloud.example/live", "https://u@cloud.example", "cloud.example"}) {
    o.server = bad;
    auto r = headlessOrigin(o, nullptr);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "TARNO_SERVER_URL 必须是 http(s) 服务器地址");
  }
}

TEST(Headless, PrinterShowsChangesOnly) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  ASSERT_TRUE(out);
  {
    // The inner block ends the printer's life before its stream is closed.
    headlessPrinter p(out);
    broadcastSnapshot s;
    s.Status = desktopStatus::waiting();
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    p.show(s, now);
    p.show(s, now + 200ms);
    s.Status.State = "live";
    s.Status.Message = broadcastLiveMessage;
    s.Status.WatchURL = "https://cloud.example/?room=abc";
    s.Capture.Width = 1280;
    s.Capture.Height = 720;
    s.TargetBitrate = 2'000'000;
    p.show(s, now + 400ms);
    p.show(s, now + 600ms);  // metrics again only after 5 s
    s.Startup = {.KeyFrameMS = 640, .FirstPacketMS = 655, .LinkMS = 790, .LiveMS = 790};
    p.show(s, now + 800ms);
    // The first metrics line came at 400 ms, so this call is exactly 5 s later and prints the
    // second. The startup line was printed at 800 ms and must not come again.
    p.show(s, now + 5400ms);
  }
  // open_memstream guarantees buf and len only after a flush or close, so the stream is closed
  // before they are read; the buffer is then ours to free.
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("status: waiting / 正在初始化 NVENC\n"), 1u) << text;
  EXPECT_EQ(count("status: live / NVENC / LIVE\n"), 1u) << text;
  EXPECT_EQ(count("share link: https://cloud.example/?room=abc\n"), 1u) << text;
  EXPECT_EQ(count("metrics: 1280x720 / 2.00 Mbps / 编码 0.0 ms / 直连 0 · 中转 0\n"), 2u) << text;
  EXPECT_EQ(count("start to live: 790 ms (first key frame 640 ms, first media packet 655 ms, share link 790 ms)\n"), 1u)
      << text;
}

// The rate line names what holds the target down, and comes at once when the target
// moves (else every 5 s, and never while not live).
TEST(Headless, RateLineOnTargetChange) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  ASSERT_TRUE(out);
  diagnosticSender d;
  d.TargetBitrate = 770'000;
  d.CeilingBitrate = 4'000'000;
  d.ViewerBudgetBitrate = 1'500'000;
  // The second peer has no cap or pressure, so only its gcc value is printed; the recently closed
  // one is left out of the line.
  d.Peers = {{.Role = "direct", .GCCBitrate = 1'000'000, .CapBitrate = 500'000, .PressureEvents = 2},
             {.Role = "direct", .GCCBitrate = 3'210'000},
             {.Role = "recently-closed", .GCCBitrate = 90'000}};
  EXPECT_EQ(rateLine(d),
            "target 0.77 Mbps / ceiling 4.00 / viewer budget 1.50 / direct gcc 1.00 cap 0.50 pressure 2 / direct gcc 3.21");
  {
    headlessPrinter p(out);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    p.showRate(d, false, now);
    p.showRate(d, true, now);
    p.showRate(d, true, now + 500ms);
    d.TargetBitrate = 897'000;
    p.showRate(d, true, now + 1s);
    // The last line came at 1 s with the new target, so 5.1 s have passed and an unchanged target
    // prints again. With the lines at 0 and 1 s that makes three.
    p.showRate(d, true, now + 6100ms);
  }
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  size_t lines = 0;
  for (auto at = text.find(" rate: "); at != std::string::npos; at = text.find(" rate: ", at + 1)) lines++;
  EXPECT_EQ(lines, 3u) << text;
  // 897,000 bit/s is 0.897 Mbps and rounds to 0.90.
  EXPECT_NE(text.find("rate: target 0.90 Mbps"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarno
