/*
 * Tests the broadcaster's side of the capture link without a worker process. Records are built as
 * byte strings and fed through an in-memory reader, which exercises parsing, the key frame gate,
 * the queues, and the status and error documents. The command and sender tests spawn the real
 * coroutines, sleep while these run, then inspect what a recording writer or packet sink
 * collected. Most pacing tests replace the clock and the wait, so their times are exact. The
 * telemetry tests pass in their own time points and need no sleeping.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <thread>

#include "capture/broadcast_media.h"
#include "capture/capture_pacing.h"
#include "common/runtime.h"

using namespace tarno;
using namespace std::chrono_literals;

namespace {

// Builds the 24-byte record header: magic at 0, payload length at 4, kind at 8, flags at 10,
// microseconds at 12 and the reserved word at 20. The numbers are copied in the machine's own byte
// order. The length is a parameter of its own, so a test can state one that doesn't match the
// payload.
std::string header(const char* magic, uint32_t length, uint16_t kind, uint16_t flags, uint64_t micros,
                   uint32_t reserved) {
  std::string h(24, '\0');
  std::memcpy(h.data(), magic, 4);
  std::memcpy(h.data() + 4, &length, 4);
  std::memcpy(h.data() + 8, &kind, 2);
  std::memcpy(h.data() + 10, &flags, 2);
  std::memcpy(h.data() + 12, &micros, 8);
  std::memcpy(h.data() + 20, &reserved, 4);
  return h;
}
// A well-formed record, with the length taken from the payload and the reserved word zero.
std::string rec(uint16_t kind, std::string_view payload, uint16_t flags = 0, uint64_t micros = 0) {
  return header("TAR1", static_cast<uint32_t>(payload.size()), kind, flags, micros, 0) + std::string(payload);
}

// Serves a string as the worker's output. Each read gives at most five bytes, so a 24-byte header
// takes at least five reads and a parser that expects full reads would fail. Once all is consumed
// it returns 0, which means end of input.
class memoryReader final : public captureByteReader {
 public:
  explicit memoryReader(std::string d) : d_(std::move(d)) {}
  result<size_t> read(uint8_t* buf, size_t n) override {
    size_t k = std::min({n, d_.size() - pos_, size_t{5}});  // short reads on purpose
    std::memcpy(buf, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

std::shared_ptr<nativeCapture> newCapture(bool audio = true) {
  auto c = newNativeCapture(context::background(), audio);
  EXPECT_TRUE(c);
  return *c;
}

// A complete status document in which only the width varies.
std::string statusDoc(int w) {
  return "{\"Width\":" + std::to_string(w) + ",\"Height\":720,\"FPS\":60,\"Adapter\":\"GPU\",\"Warning\":\"\",\"encode_us\":321}";
}

}  // namespace

// Checks the limits of each header field: lengths 0 and 8,388,609, kinds 0 and 5, a non-zero
// reserved word and a wrong magic are all refused. The too-long record carries no payload, yet the
// expected error is the one for invalid data, so the length has to be judged before the payload is
// read.
TEST(CaptureRecord, HeaderRefusals) {
  struct tc {
    std::string bytes;
    const char* want;  // empty: accepted
  };
  std::string p5 = "hello";
  for (const auto& c : std::vector<tc>{
           {header("TAR1", 5, 1, 1, 7, 0) + p5, ""},
           {header("TAR1", 0, 1, 0, 0, 0), captureInvalidDataText},
           {header("TAR1", 8'388'609, 1, 0, 0, 0), captureInvalidDataText},
           {header("TAR1", 5, 0, 0, 0, 0) + p5, captureInvalidDataText},
           {header("TAR1", 5, 5, 0, 0, 0) + p5, captureInvalidDataText},
           {header("TAR1", 5, 2, 0, 0, 1) + p5, captureInvalidDataText},
           {header("TAR2", 5, 2, 0, 0, 0) + p5, captureInvalidDataText},
           {header("TAR1", 5, 4, 0, 0, 0) + "hel", "unexpected EOF"},
           {header("TAR1", 5, 4, 0, 0, 0).substr(0, 10), "unexpected EOF"},
       }) {
    memoryReader r(c.bytes);
    auto got = readCaptureRecord(r);
    if (*c.want == 0) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->kind, 1);
      EXPECT_EQ(got->flags, 1);
      EXPECT_EQ(got->micros, 7u);
      EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
      // A record cut short must not look like a normal end of the stream.
      EXPECT_FALSE(got.error().is(errc::eof));
    }
  }
  // Input that ends exactly between records is the normal end and is reported as errc::eof.
  memoryReader empty("");
  auto end = readCaptureRecord(empty);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(errc::eof));
  // The largest payload is accepted.
  memoryReader big(header("TAR1", 8'388'608, 1, 0, 0, 0) + std::string(8'388'608, 'x'));
  EXPECT_TRUE(readCaptureRecord(big));
}

// Follows six two-byte records through the gate and the queue. k1 opens the gate and is queued
// with p2; p3 overflows the queue, which empties it and closes the gate; p4 is held back and k5
// opens the gate again.
TEST(CaptureRecords, KeyFrameGateOverflowAndDrops) {
  auto c = newCapture();
  std::string s = rec(1, "p0") +       // no key frame yet: dropped, key frame asked for
                  rec(1, "k1", 1) +    // passes the gate
                  rec(1, "p2") + rec(1, "p3") +  // the third finds the queue full
                  rec(1, "p4") +       // gate closed again: dropped
                  rec(1, "k5", 1);
  memoryReader r(s);
  auto end = c->readRecords(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(errc::eof));
  EXPECT_TRUE(c->ready.fired());
  EXPECT_TRUE(c->active.load());
  auto st = c->snapshot();
  EXPECT_EQ(st.Frames, 4u);  // k1, p2, p3, k5
  EXPECT_EQ(st.Bytes, 8u);
  // Only the overflow counts as a drop; p0 and p4, stopped at the gate, do not.
  EXPECT_EQ(st.Dropped, 1u);
  auto queued = c->videoQueue.takeAll();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::string(queued[0].data.begin(), queued[0].data.end()), "k5");
  EXPECT_EQ(c->idr.size(), 1u);  // requests collapse into the one pending
  // Telemetry counts ahead of the gate, so all six records and their 12 bytes appear here, against
  // four frames and 8 bytes in the snapshot.
  EXPECT_EQ(c->encoding.last().frames, 6u);  // every video record counts
  EXPECT_EQ(c->encoding.last().bytes, 12u);
}

// Without a key frame nothing passes the gate, so the capture must become neither ready nor
// active.
TEST(CaptureRecords, ReadyOnlyFromAPassingRecord) {
  auto c = newCapture();
  memoryReader r(rec(1, "p") + rec(1, "p"));
  c->readRecords(r);
  EXPECT_FALSE(c->ready.fired());
  EXPECT_FALSE(c->active.load());
}

TEST(CaptureRecords, AudioQueueKeepsTheNewestEight) {
  auto c = newCapture();
  std::string s;
  // Ten records, 10 ms apart, stamped 0 to 90,000 µs. With room for eight, the two oldest give way
  // and the queue starts at 20,000.
  for (uint64_t i = 0; i < 10; i++) s += rec(2, "a", 0, i * 10'000);
  memoryReader r(s);
  c->readRecords(r);
  auto q = c->audioQueue.takeAll();
  ASSERT_EQ(q.size(), 8u);
  EXPECT_EQ(q.front().micros, 20'000u);
  EXPECT_EQ(q.back().micros, 90'000u);

  auto silent = newCapture(false);  // no audio track: audio records are ignored
  memoryReader r2(s);
  silent->readRecords(r2);
  EXPECT_EQ(silent->audioQueue.size(), 0u);
}

// The second status replaces the values of the first. Field names match in any letter case, and
// unknown fields are ignored. "Frames":99 must not overwrite the link's own count, which is 1 from
// the single key frame.
TEST(CaptureRecords, StatusDocuments) {
  auto c = newCapture();
  memoryReader r(rec(1, "k", 1) + rec(3, statusDoc(1280)) +
                 rec(3, "{\"width\":640,\"HEIGHT\":360,\"fps\":30,\"adapter\":\"A\",\"warning\":\"w\",\"ENCODE_US\":5,"
                        "\"Frames\":99,\"extra\":[1]}"));
  c->readRecords(r);
  auto st = c->snapshot();
  EXPECT_EQ(st.Width, 640);
  EXPECT_EQ(st.Height, 360);
  EXPECT_EQ(st.FPS, 30);
  EXPECT_EQ(st.Adapter, "A");
  EXPECT_EQ(st.Warning, "w");
  EXPECT_EQ(st.EncodeUS, 5);
  EXPECT_EQ(st.Frames, 1u);  // the link's own counters stay
  EXPECT_EQ(st.Bytes, 1u);

  // Each of these ends the reading: a wrong type, an array, text after the document, a fraction
  // for a whole number, and one byte over the size limit. The 14 subtracted is the length of the
  // JSON around the adapter's name.
  for (std::string bad : {std::string("{\"Width\":\"wide\"}"), std::string("[1]"), std::string("{\"Width\":1} x"),
                          std::string("{\"Width\":1.5}"),
                          // 8,193 bytes
                          "{\"Adapter\":\"" + std::string(8'193 - 14, 'a') + "\"}"}) {
    auto d = newCapture();
    memoryReader rb(rec(3, bad));
    auto end = d->readRecords(rb);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), captureInvalidStatusText) << bad.substr(0, 40);
  }
  // Exactly 8,192 bytes is fine.
  auto e = newCapture();
  memoryReader ok(rec(3, "{\"Adapter\":\"" + std::string(8'192 - 14, 'a') + "\"}"));
  auto end = e->readRecords(ok);
  EXPECT_TRUE(end.error().is(errc::eof));
}

// An error record ends the reading with the worker's own message, kept exactly, spaces included. A
// blank, missing, wrongly typed or oversized message gives the general failure text instead. The
// 12 subtracted from 2,049 is the JSON around the message.
TEST(CaptureRecords, ErrorDocuments) {
  struct tc {
    std::string doc;
    std::string want;
  };
  for (const auto& c : std::vector<tc>{
           {"{\"error\":\"DXGI 初始化失败\"}", "DXGI 初始化失败"},
           {"{\"ERROR\":\" x \"}", " x "},
           {"{\"error\":\"  \\t \"}", captureFailedText},
           {"{\"error\":\"\"}", captureFailedText},
           {"{\"error\":5}", captureFailedText},
           {"\"error\"", captureFailedText},
           {"{\"error\":\"" + std::string(2'049 - 12, 'e') + "\"}", captureFailedText},
       }) {
    auto cap = newCapture();
    // The key frame after the error record would fire `ready` if reading went on.
    memoryReader r(rec(4, c.doc) + rec(1, "k", 1));
    auto end = cap->readRecords(r);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), c.want);
    std::optional<error> err;
    cap->snapshot(&err);
    // The general text is only returned from readRecords; it is not stored as the capture's error.
    if (c.want == captureFailedText) {
      EXPECT_FALSE(err);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text(), c.want);
    }
    EXPECT_FALSE(cap->ready.fired());  // reading stopped at the error
  }
}

// The first error is kept because later ones are often just its consequences.
TEST(CaptureRecords, FirstErrorSurvives) {
  auto c = newCapture();
  c->setError(error("first"));
  c->setError(error("second"));
  EXPECT_EQ(c->lastError()->text(), "first");
}

// Field names match in any letter case, missing fields keep their defaults and unknown ones are
// skipped. A list of 64 monitors is accepted and one of 65 refused.
TEST(CaptureMonitors, Decoding) {
  auto m = decodeCaptureMonitors(
      "[{\"index\":0,\"name\":\"DP-1\",\"adapter\":\"GPU\",\"width\":1920,\"height\":1080},{\"INDEX\":1,\"Name\":\"B\","
      "\"unknown\":true}]");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0], (captureMonitor{0, "DP-1", "GPU", 1920, 1080}));
  EXPECT_EQ((*m)[1], (captureMonitor{1, "B", "", 0, 0}));
  std::string many = "[";
  for (int i = 0; i < 65; i++) many += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + "}";
  EXPECT_FALSE(decodeCaptureMonitors(many + "]"));
  // Each entry has a single field, so the last comma is the one before entry 65; cutting there
  // leaves 64.
  EXPECT_TRUE(decodeCaptureMonitors(many.substr(0, many.rfind(',')) + "]"));  // 64 entries
  // Broken JSON, a wrong shape, a wrong field type and trailing text all give the same error text.
  for (const char* bad : {"{}", "[1]", "[{\"index\":\"0\"}]", "", "TAR1", "[] []"}) {
    auto r = decodeCaptureMonitors(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), captureListInvalidText);
  }
}

namespace {
// Collects the command lines with the time of each. The commands coroutine writes while the test
// thread reads, so the mutex guards both vectors, and entry i of one belongs to entry i of the
// other.
class recordingWriter final : public captureLineWriter {
 public:
  result<> writeLine(std::string_view line) override {
    std::lock_guard g(mu);
    lines.emplace_back(line);
    at.push_back(std::chrono::steady_clock::now());
    return {};
  }
  std::vector<std::string> snapshot() {
    std::lock_guard g(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> at;
};
}  // namespace

// Six requests must give two lines: the first goes out at once, and the five made during the next
// 50 ms merge into one that waits until 200 ms after the first.
TEST(CaptureCommands, IdrThrottle) {
  auto c = newCapture();
  auto w = std::make_shared<recordingWriter>();
  spawn(c->ctx, nativeCapture::commands(c, w));
  c->requestIDR();
  // Gives the first request time to be written before the burst begins.
  std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 5; i++) {
    c->requestIDR();
    std::this_thread::sleep_for(10ms);
  }
  // Long enough for a third line to show up if the requests had not merged.
  std::this_thread::sleep_for(400ms);
  c->cancel();
  std::lock_guard g(w->mu);
  ASSERT_EQ(w->lines, (std::vector<std::string>{"idr\n", "idr\n"}));
  auto gap = w->at[1] - w->at[0];
  EXPECT_GE(gap, 199ms);
  EXPECT_LT(gap, 300ms);
}

// Both early values are set before the commands coroutine starts, so only the second may be
// written. The pacing bitrate, in contrast, changes at once, without waiting for the writer.
TEST(CaptureCommands, OnlyTheNewestBitrateIsWritten) {
  auto c = newCapture();
  c->setBitrate(3'000'000);
  c->setBitrate(4'500'000);
  EXPECT_EQ(c->pacingBitrate.load(), 4'500'000);
  auto w = std::make_shared<recordingWriter>();
  spawn(c->ctx, nativeCapture::commands(c, w));
  std::this_thread::sleep_for(100ms);
  c->setBitrate(5'000'000);
  std::this_thread::sleep_for(100ms);
  c->cancel();
  EXPECT_EQ(w->snapshot(), (std::vector<std::string>{"rate 4500000\n", "rate 5000000\n"}));
}

// ---- pacing ----

namespace {
// Time that moves only when a test moves it. `now` must stay declared before `start`, which copies
// it during initialisation.
struct fakeClock {
  paceClock::time_point now = paceClock::time_point{} + 1h;
  std::vector<std::pair<size_t, int64_t>> writes;  // packet index, ns since start
  paceClock::time_point start = now;
};

// Makes n packets of equal size whose sequence number is their index. totalBytes includes the RTP
// headers, so 6,000 bytes in 5 packets means 1,200 each, header included. A remainder of the
// division is lost.
std::vector<rtc::rtp::packet> packetsOf(size_t n, size_t totalBytes) {
  std::vector<rtc::rtp::packet> out(n);
  for (size_t i = 0; i < n; i++) {
    out[i].h.sequenceNumber = static_cast<uint16_t>(i);
    out[i].payload.resize(totalBytes / n - rtc::rtp::fixedHeaderSize);
  }
  return out;
}

// Runs the pacer on a fake clock and returns each packet's index with its send time in
// nanoseconds. The fake wait jumps straight to the requested time and never goes back.
std::vector<std::pair<size_t, int64_t>> pace(size_t n, size_t bytes, int fps, int64_t bitrate,
                                             const context& ctx = context::background()) {
  fakeClock fc;
  auto packets = packetsOf(n, bytes);
  auto r = runBlocking(paceCaptureFrameClock(
      ctx, packets, fps, bitrate,
      [&](const rtc::rtp::packet& p) {
        fc.writes.emplace_back(p.h.sequenceNumber, (fc.now - fc.start).count());
        return result<>{};
      },
      [&] { return fc.now; },
      [&](paceClock::time_point at) -> boost::asio::awaitable<result<>> {
        if (at > fc.now) fc.now = at;
        co_return result<>{};
      }));
  EXPECT_TRUE(r);
  return fc.writes;
}
}  // namespace

TEST(CapturePacing, Tables) {
  // 4 packets of any size: at once.
  for (auto [i, t] : pace(4, 40'000, 60, 250'000)) EXPECT_EQ(t, 0) << i;
  // 5 packets, 6,000 bytes, 60 fps, 2 Mbit/s: two groups, 16 ms apart.
  auto w = pace(5, 6'000, 60, 2'000'000);
  ASSERT_EQ(w.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(w[i].second, i < 3 ? 0 : 16'000'000) << i;
  // 6 packets, 7,000 bytes, 8 Mbit/s: spread 7 ms, two groups.
  w = pace(6, 7'002, 60, 8'000'000);
  ASSERT_EQ(w.size(), 6u);
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(w[i].second, i < 3 ? 0 : 7'002'000) << i;
  // 40 packets, 45,000 bytes, 4 Mbit/s: 8 groups of 5 at k × 16/7 ms.
  w = pace(40, 45'000, 60, 4'000'000);
  ASSERT_EQ(w.size(), 40u);
  for (size_t i = 0; i < 40; i++) EXPECT_EQ(w[i].second, 16'000'000 * static_cast<int64_t>(i / 5) / 7) << i;
  // Defaults stand in for a frame rate or bitrate below 1.
  EXPECT_EQ(pace(5, 6'000, 0, 0), pace(5, 6'000, 60, 2'000'000));
}

// Cancelling during a wait must end the pacing with the context's error and leave the remaining
// packets unsent.
TEST(CapturePacing, ContextEndingDuringAWaitStops) {
  context ctx;
  auto packets = packetsOf(10, 20'000);
  size_t written = 0;
  auto r = runBlocking(paceCaptureFrameClock(
      ctx, packets, 60, 2'000'000,
      [&](const rtc::rtp::packet&) {
        written++;
        return result<>{};
      },
      [] { return paceClock::now(); },
      [&](paceClock::time_point) -> boost::asio::awaitable<result<>> {
        // The first wait cancels the context, so only the group sent before it is written.
        ctx.cancel();
        co_return fail(*ctx.err());
      }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::canceled));
  EXPECT_LT(written, 10u);
  EXPECT_GT(written, 0u);

  // The real wait too.
  context ctx2;
  // The thread is detached and may outlive this scope, so it takes a copy of the context; copies
  // share the cancellation. The frame is spread over 16 ms, so cancelling after about 3 ms lands
  // in the middle.
  std::thread([ctx2] {
    std::this_thread::sleep_for(3ms);
    ctx2.cancel();
  }).detach();
  written = 0;
  r = runBlocking(paceCaptureFrame(ctx2, packetsOf(40, 45'000), 60, 4'000'000, [&](const rtc::rtp::packet&) {
    written++;
    return result<>{};
  }));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::canceled));
  EXPECT_LT(written, 40u);
}

// Packets 1 and 4 fail, yet all six are tried and the first error is the one returned. One failed
// write therefore doesn't cost the rest of the frame.
TEST(CapturePacing, WriteErrorsAreRememberedAndSendingGoesOn) {
  size_t written = 0;
  fakeClock fc;
  auto r = runBlocking(paceCaptureFrameClock(
      context::background(), packetsOf(6, 7'002), 60, 8'000'000,
      [&](const rtc::rtp::packet& p) -> result<> {
        written++;
        if (p.h.sequenceNumber == 1) return fail("first");
        if (p.h.sequenceNumber == 4) return fail("second");
        return {};
      },
      [&] { return fc.now; },
      [&](paceClock::time_point) -> boost::asio::awaitable<result<>> { co_return result<>{}; }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "first");
  EXPECT_EQ(written, 6u);
}

// ---- senders ----

namespace {
// The end of the send path: parses each outgoing packet again so that tests can check header and
// payload. The senders write while the test thread takes snapshots, hence the mutex.
class packetSink final : public rtc::interceptor::rtpWriter {
 public:
  result<size_t> write(rtc::interceptor::outgoingPacket& p, rtc::interceptor::timePoint) override {
    rtc::rtp::packet pk;
    EXPECT_TRUE(pk.unmarshal(p.bytes()));
    std::lock_guard g(mu);
    packets.push_back(std::move(pk));
    return p.length;
  }
  std::vector<rtc::rtp::packet> snapshot() {
    std::lock_guard g(mu);
    return packets;
  }
  std::mutex mu;
  std::vector<rtc::rtp::packet> packets;
};

// Binds a sink to the track in place of a real connection. The SSRC given here is the one that the
// packets must carry.
std::shared_ptr<packetSink> bindSink(rtc::trackLocalStaticRTP& t) {
  auto sink = std::make_shared<packetSink>();
  auto b = std::make_shared<rtc::trackBinding>();
  b->id = "test";
  b->ssrc = 1234;
  b->payloadType = 102;
  b->writer = sink;
  t.bind(b);
  return sink;
}

// A video record holding one H.264 NAL unit. `age` moves the time of receipt into the past, so a
// test can make a record late without sleeping.
captureRecord videoRecord(std::string nal, bool key, uint64_t micros, std::chrono::milliseconds age = 0ms) {
  captureRecord r;
  r.kind = captureKindVideo;
  r.flags = key ? captureFlagKeyFrame : 0;
  r.micros = micros;
  // The start code contains zero bytes, so its length is given; otherwise the string would end
  // before the first byte.
  std::string au = std::string("\0\0\0\1", 4) + nal;
  r.data.assign(au.begin(), au.end());
  r.receivedAt = std::chrono::steady_clock::now() - age;
  return r;
}
}  // namespace

TEST(CaptureSenders, TimestampsFollowTheWorkerClock) {
  EXPECT_EQ(captureRTPTimestamp(0, 90'000, 1'000'000), 90'000u);
  // 0xFFFFFFF0 is 16 below 2^32, so adding 90,000 ticks wraps round to 89,984.
  EXPECT_EQ(captureRTPTimestamp(0xFFFFFFF0u, 90'000, 1'000'000), 90'000u - 16);  // wraps modulo 2^32
  EXPECT_EQ(captureRTPTimestamp(5, 48'000, 10'000) - captureRTPTimestamp(5, 48'000, 0), 480u);

  auto c = newCapture();
  auto video = bindSink(*c->video);
  auto audio = bindSink(*c->audio);
  spawn(c->ctx, nativeCapture::sendMedia(c, c->videoQueue, c->video, std::make_unique<rtc::media::h264Payloader>(), 90'000));
  spawn(c->ctx, nativeCapture::sendMedia(c, c->audioQueue, c->audio, std::make_unique<rtc::media::opusPayloader>(), 48'000));
  // In H.264 the low five bits of the first byte give the NAL type: 0x65 is type 5, a key picture,
  // and 0x41 is type 1, another picture. The letter after the escape must not be a hex digit, or
  // it would become part of the escape.
  ASSERT_TRUE(c->videoQueue.tryPut(videoRecord("\x65key", true, 1'000'000)));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(c->videoQueue.tryPut(videoRecord("\x41p", false, 2'000'000)));
  captureRecord a;
  a.kind = captureKindAudio;
  a.data = {1, 2, 3};
  a.receivedAt = std::chrono::steady_clock::now();
  a.micros = 50'000;
  ASSERT_TRUE(c->audioQueue.tryPut(a));
  a.micros = 60'000;
  ASSERT_TRUE(c->audioQueue.tryPut(a));
  std::this_thread::sleep_for(100ms);
  c->cancel();
  auto v = video->snapshot();
  auto s = audio->snapshot();
  ASSERT_EQ(v.size(), 2u);
  // The records are stamped one second apart but queued about 30 ms apart, so 90,000 ticks show
  // that the worker's clock counts, not the time of sending. Only differences are compared.
  EXPECT_EQ(v[1].h.timestamp - v[0].h.timestamp, 90'000u);
  // The cast keeps the difference right when the 16-bit sequence number wraps from 65,535 to 0.
  EXPECT_EQ(static_cast<uint16_t>(v[1].h.sequenceNumber - v[0].h.sequenceNumber), 1);
  EXPECT_EQ(v[0].h.ssrc, 1234u);
  ASSERT_EQ(s.size(), 2u);
  // 10 ms at 48 kHz are 480 ticks.
  EXPECT_EQ(s[1].h.timestamp - s[0].h.timestamp, 480u);
  EXPECT_EQ(s[0].payload, (std::vector<uint8_t>{1, 2, 3}));
}

// A record 81 ms old is too late to send. Pictures after it build on the missing one, so they are
// held back as well until a new key frame arrives, which the sender asks for.
TEST(CaptureSenders, LateVideoIsReplacedByAKeyFrame) {
  auto c = newCapture(false);
  auto video = bindSink(*c->video);
  // Both records are queued before the sender starts, so it meets the late one first.
  ASSERT_TRUE(c->videoQueue.tryPut(videoRecord("\x65old", true, 0, 81ms)));
  ASSERT_TRUE(c->videoQueue.tryPut(videoRecord("\x41p1", false, 1)));
  spawn(c->ctx, nativeCapture::sendMedia(c, c->videoQueue, c->video, std::make_unique<rtc::media::h264Payloader>(), 90'000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(video->snapshot().size(), 0u);  // the late one and the picture after it
  EXPECT_EQ(c->idr.size(), 1u);
  ASSERT_TRUE(c->videoQueue.tryPut(videoRecord("\x41p2", false, 2)));
  ASSERT_TRUE(c->videoQueue.tryPut(videoRecord("\x65k", true, 3)));
  std::this_thread::sleep_for(50ms);
  c->cancel();
  auto v = video->snapshot();
  ASSERT_EQ(v.size(), 1u);
  // The single packet sent is the new key frame (NAL type 5); p2, queued before it, was still held
  // back.
  EXPECT_EQ(v[0].payload[0] & 0x1F, 5);
}

// Checks what a capture offers to its consumers: tracks, codecs, a key frame request and the ready
// signal. Without audio the audio track is null, and after cancel() the second value of source()
// turns false.
TEST(CaptureSource, DescribesTheCapture) {
  auto c = newCapture(false);
  auto [src, running] = c->source();
  EXPECT_TRUE(running);
  EXPECT_EQ(src.Video, c->video);
  EXPECT_EQ(src.Audio, nullptr);
  EXPECT_EQ(src.VideoCodec.mimeType, "video/H264");
  EXPECT_EQ(src.VideoCodec.clockRate, 90'000u);
  EXPECT_EQ(src.VideoCodec.sdpFmtpLine, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_FALSE(src.Active);
  // A consumer's picture loss report ends up as a key frame request to the worker.
  src.PLI();
  EXPECT_EQ(c->idr.size(), 1u);
  c->ready.fire();
  EXPECT_TRUE(src.Ready.fired());  // the same signal
  c->cancel();
  EXPECT_FALSE(c->source().second);
  auto withAudio = newCapture(true);
  EXPECT_EQ(withAudio->audio->codec().mimeType, "audio/opus");
  EXPECT_EQ(withAudio->audio->codec().channels, 2);
  EXPECT_EQ(withAudio->audio->codec().sdpFmtpLine, "minptime=10;useinbandfec=1");
  EXPECT_EQ(withAudio->audio->id(), "audio");
  EXPECT_EQ(withAudio->audio->streamID(), "screen");
}

// The first sample has nothing to compare with and stays empty. The second covers 250,000 bytes
// and 30 frames in 0.5 s, which gives 4 Mbit/s and 60 fps.
TEST(CaptureTelemetry, Samples) {
  captureEncodingTelemetry t;
  auto t0 = std::chrono::steady_clock::now();
  t.sample(t0);
  EXPECT_EQ(t.last().sampledAt, std::chrono::steady_clock::time_point{});  // nothing before
  // Spreads 250,000 bytes over 30 records without loss: 10 of 8,334 bytes and 20 of 8,333.
  for (int i = 0; i < 30; i++) t.record(250'000 / 30 + (i < 250'000 % 30 ? 1 : 0));
  t.sample(t0 + 500ms);
  auto s = t.last();
  EXPECT_EQ(s.bitrate, 4'000'000);
  EXPECT_DOUBLE_EQ(s.fps, 60);
  EXPECT_EQ(s.periodMS, 500);
  EXPECT_EQ(s.sampledAt, t0 + 500ms);
  t.record(1000);
  t.sample(t0 + 3000ms);  // 2.5 s later: an empty sample
  s = t.last();
  EXPECT_EQ(s.bitrate, 0);
  EXPECT_EQ(s.fps, 0);
  EXPECT_EQ(s.periodMS, 0);
  EXPECT_EQ(s.sampledAt, std::chrono::steady_clock::time_point{});
  t.sample(t0 + 3500ms);  // and counting goes on from there
  // Zero here is a real measurement, as the period of 500 shows: nothing was recorded since the
  // last sample. The 1,000 bytes from before the gap are not carried over.
  EXPECT_EQ(t.last().bitrate, 0);
  EXPECT_EQ(t.last().periodMS, 500);
}

// Checks the age limit from both sides: exactly seven days is still reported, one second more is
// not. An age of 1,234.999 ms is cut to 1,234, and a sample from the future counts as age 0.
TEST(CaptureTelemetry, AppendTo) {
  using namespace std::chrono;
  const auto week = seconds(604'800);
  struct tc {
    const char* name;
    steady_clock::duration age;  // now − sampledAt; the sample is taken at now − age
    bool zeroSample;
    std::optional<int64_t> wantAge;  // absent: the four fields are left alone
  };
  const tc cases[] = {
      {"no sample", 0s, true, std::nullopt},
      {"seven days and a second", week + 1s, false, std::nullopt},
      {"exactly seven days", week, false, int64_t{604'800'000}},
      {"fresh", 1234ms + 999us, false, int64_t{1234}},
      {"in the future", -3s, false, int64_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Far from the clock's zero so that a week back is still a valid time.
    const auto now = steady_clock::time_point{} + hours(24 * 400);
    const auto at = now - c.age;
    captureEncodingTelemetry t;
    // Sets the starting point, so that the sample at `at` covers a valid period of 500 ms.
    t.sample(at - 500ms);
    for (int i = 0; i < 30; i++) t.record(250'000 / 30 + (i < 250'000 % 30 ? 1 : 0));
    if (c.zeroSample)
      t.sample(at + 3s);  // more than 2 s after the previous one: an invalid sample
    else
      t.sample(at);
    // The -1 values could not come from a sample, so they show whether appendTo() wrote to the
    // fields.
    diagnosticSender s{.TargetBitrate = 7, .EncodedOutputBitrate = -1, .EncodedFPS = -1, .SampleMilliseconds = -1};
    t.appendTo(s, now);
    EXPECT_EQ(s.TargetBitrate, 7);  // nothing else is touched
    EXPECT_EQ(s.SampleAgeMilliseconds, c.wantAge);
    if (c.wantAge) {
      EXPECT_EQ(s.EncodedOutputBitrate, 4'000'000);
      EXPECT_DOUBLE_EQ(s.EncodedFPS, 60);
      EXPECT_EQ(s.SampleMilliseconds, 500);
    } else {
      EXPECT_EQ(s.EncodedOutputBitrate, -1);
      EXPECT_EQ(s.EncodedFPS, -1);
      EXPECT_EQ(s.SampleMilliseconds, -1);
    }
  }
}
