/*
 * Checks argument parsing, the command reader, record framing, JSON documents and clock arithmetic
 * without a real capture or pipe. Command tests feed text through scriptSource into a workerState
 * and read back its flags and bitrate. Record tests look at the bytes that the same state wrote
 * into a memorySink. Expected values are written out literally, so a change to a limit, a message
 * or the byte layout shows up here.
 */
#include <gtest/gtest.h>

#include <memory>

#include "worker/capture.h"
#include "worker/documents.h"
#include "worker/options.h"
#include "worker/record.h"
#include "worker/state.h"

using namespace tarno::worker;

namespace {
// Runs of spaces produce no empty arguments, so an argument that itself contains a space cannot be
// written this way.
std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
}  // namespace

TEST(WorkerOptions, DefaultsAndOverrides) {
  auto o = parseWorkerOptions({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->screen, 0);
  EXPECT_EQ(o->height, 720);
  EXPECT_EQ(o->fps, 60);
  EXPECT_EQ(o->bitrate, 2'000'000);
  EXPECT_FALSE(o->audio);
  EXPECT_FALSE(o->mic);

  auto args = split("--fps 30 --audio --screen 2 --fps 15 --mic --height 1080 --bitrate 12000000");
  o = parseWorkerOptions(args);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->screen, 2);
  EXPECT_EQ(o->height, 1080);
  EXPECT_EQ(o->fps, 15);  // a later occurrence wins
  EXPECT_EQ(o->bitrate, 12'000'000);
  EXPECT_TRUE(o->audio);
  EXPECT_TRUE(o->mic);
}

// Each row is one command line. Rows just inside and just outside a limit come in pairs, such as
// 120 and 121 for the frame rate, to catch an off-by-one comparison. In "--list --fps" the second
// word is taken as the value of the first, hence the conversion error.
TEST(WorkerOptions, ErrorTexts) {
  struct tc {
    const char* args;
    const char* want;  // empty: accepted
  };
  for (auto c : std::initializer_list<tc>{
           {"--fps 14", "采集参数越界"},
           {"--fps 15", ""},
           {"--fps 120", ""},
           {"--fps 121", "采集参数越界"},
           {"--height 359", "采集参数越界"},
           {"--height 2160", ""},
           {"--height 2161", "采集参数越界"},
           {"--bitrate 249999", "采集参数越界"},
           {"--bitrate 250000", ""},
           {"--bitrate 12000001", "采集参数越界"},
           {"--bitrate abc", "stoi"},
           {"--bitrate 99999999999", "stoi"},
           {"--bitrate", "采集参数缺失"},
           {"--fps 30 --bitrate", "采集参数缺失"},
           {"--volume 3", "采集参数无效"},
           {"--volume x", "stoi"},  // the value is converted before the name is looked at
           {"--list --fps", "stoi"},
           {"--list 1", "采集参数无效"},
           {"--audio --mic", ""},
           {"--audio2 1", "采集参数无效"},
           {"--screen -1", ""},  // checked against the monitors later
           {"--fps 30abc", ""},  // the conversion stops at the first non-digit
           {"--fps  +60", ""},
       }) {
    auto args = split(c.args);
    // split would drop the extra space, so this row builds its arguments by hand to get leading
    // white space into the value.
    if (std::string_view(c.args) == "--fps  +60") args = {"--fps", " +60"};
    auto o = parseWorkerOptions(args);
    if (*c.want == 0) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(o) << c.args << ": " << o.error().text();
    } else {
      ASSERT_FALSE(o) << c.args;
      EXPECT_EQ(o.error().text(), c.want) << c.args;
    }
  }
  EXPECT_TRUE(isListing(std::vector<std::string>{"--list"}));
  EXPECT_FALSE(isListing(std::vector<std::string>{"--list", "--audio"}));
}

TEST(WorkerOptions, StoiPrefix) {
  EXPECT_EQ(stoiPrefix("42"), 42);
  EXPECT_EQ(stoiPrefix("  -7x"), -7);
  EXPECT_EQ(stoiPrefix("+2147483647"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, so negating that literal
  // would not give an int.
  EXPECT_EQ(stoiPrefix("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(stoiPrefix("2147483648"), std::nullopt);
  EXPECT_EQ(stoiPrefix("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(stoiPrefix(""), std::nullopt);
  EXPECT_EQ(stoiPrefix("x1"), std::nullopt);
  EXPECT_EQ(stoiPrefix("-"), std::nullopt);
}

namespace {
// Members are initialized in declaration order, and state is built from sink, so sink has to come
// first.
struct stateFixture {
  memorySink sink;
  workerState state{sink, workerClock::start()};
};

class scriptSource final : public byteSource {
 public:
  // The small default chunk makes commands straddle several reads, so the reader has to keep a
  // partial line between them.
  explicit scriptSource(std::string s, size_t chunk = 3) : data_(std::move(s)), chunk_(chunk) {}
  long read(uint8_t* buf, size_t n) override {
    // Zero stands for the end of input, and the reader treats it as a reason to stop.
    if (pos_ >= data_.size()) return 0;
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return static_cast<long>(k);
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};
}  // namespace

TEST(WorkerCommands, RateIdrStopAndIgnoredLines) {
  stateFixture f;
  // Discards any request a new state starts with, so the check after the table shows that none of
  // its lines asked for a key frame.
  f.state.takeKeyFrameRequest();
  // The rows share one state and depend on their order: a row that is ignored expects the bitrate
  // left by the row before it.
  struct tc {
    const char* line;
    int32_t bitrate;  // after the line
    bool keepGoing;
  };
  for (auto c : std::initializer_list<tc>{
           {"rate 3000000", 3'000'000, true},
           {"rate 1", 250'000, true},
           {"rate 99000000", 12'000'000, true},
           {"rate -5", 250'000, true},
           {"rate   4000000kbps", 4'000'000, true},
           {"rate abc", 4'000'000, true},
           {"rate 9999999999", 4'000'000, true},
           {"rate", 4'000'000, true},
           {"RATE 5000000", 4'000'000, true},
           {"rate 5000000\r", 5'000'000, true},
           {"", 5'000'000, true},
           {"hello", 5'000'000, true},
           {"stop", 5'000'000, false},
       }) {
    EXPECT_EQ(handleCommand(c.line, f.state), c.keepGoing) << c.line;
    EXPECT_EQ(f.state.requestedBitrate.load(), c.bitrate) << c.line;
  }
  EXPECT_FALSE(f.state.takeKeyFrameRequest());
  EXPECT_TRUE(handleCommand("idr", f.state));
  EXPECT_TRUE(f.state.takeKeyFrameRequest());
  EXPECT_FALSE(f.state.takeKeyFrameRequest());
  // Only the exact word counts, so a trailing space turns the command into an ignored line.
  EXPECT_TRUE(handleCommand("idr ", f.state));
  EXPECT_FALSE(f.state.takeKeyFrameRequest());
}

TEST(WorkerCommands, ReaderStopsOnLongLineEndOfInputAndStop) {
  {
    // A 128-byte line is fine; the 129-byte one is handled and then stops the reader.
    stateFixture f;
    // "rate 3000000" has 12 characters, so 116 spaces bring it to exactly 128.
    std::string ok = "rate 3000000" + std::string(128 - 12, ' ');
    std::string longLine = "rate 5000000" + std::string(129 - 12, ' ');
    scriptSource in(ok + "\n" + longLine + "\nrate 6000000\n", 7);
    runCommandReader(in, f.state);
    EXPECT_TRUE(f.state.stopping());
    // 5,000,000 shows two things: the over-long line was still applied, and the 6,000,000 line
    // after it was not.
    EXPECT_EQ(f.state.requestedBitrate.load(), 5'000'000);
  }
  {
    stateFixture f;
    scriptSource in("idr\nstop\nrate 700000\n");
    // Cleared first, so the request found after the run can only come from the "idr" line.
    f.state.takeKeyFrameRequest();
    runCommandReader(in, f.state);
    EXPECT_TRUE(f.state.stopping());
    EXPECT_TRUE(f.state.takeKeyFrameRequest());
    // The rate line follows "stop" and must have no effect, even when it arrives in the same read.
    EXPECT_EQ(f.state.requestedBitrate.load(), defaultBitrate);
  }
  {
    // End of input: a last line without its line feed still counts.
    stateFixture f;
    scriptSource in("rate 800000\nrate 900000");
    runCommandReader(in, f.state);
    EXPECT_TRUE(f.state.stopping());
    // Losing the unfinished last line would leave 800,000 here.
    EXPECT_EQ(f.state.requestedBitrate.load(), 900'000);
  }
}

TEST(WorkerRecords, HeaderBytesAndFailedWrites) {
  // Integers are little-endian: 0x01020304 becomes 04 03 02 01 after the four-letter tag. The kind
  // starts at byte 8, the flags at byte 10 and the 64-bit value at byte 12; the last four bytes
  // are zero.
  auto h = encodeRecordHeader(0x01020304, recordKind::status, 1, 0x1122334455667788ull);
  const uint8_t want[24] = {'T', 'A', 'R', '1', 0x04, 0x03, 0x02, 0x01, 3, 0, 1, 0,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.end()), std::vector<uint8_t>(want, want + 24));

  stateFixture f;
  ASSERT_TRUE(f.state.writeRecord(recordKind::video, recordFlagKeyFrame, 5, std::string_view("abc")));
  EXPECT_EQ(f.sink.bytes.size(), 27u);
  EXPECT_EQ(f.sink.bytes.substr(24), "abc");
  EXPECT_FALSE(f.state.stopping());

  // The header goes through but the payload does not: the stop flag is set.
  f.sink.failAfter = f.sink.bytes.size() + 24 + 2;
  // The limit is 27 + 24 + 2 = 53 bytes. The header ends at 51 and fits; the three payload bytes
  // would reach 54, and the sink takes none of them, which leaves 51.
  EXPECT_FALSE(f.state.writeRecord(recordKind::audio, 0, 6, std::string_view("xyz")));
  EXPECT_TRUE(f.state.stopping());
  EXPECT_EQ(f.sink.bytes.size(), 27u + 24u);
}

TEST(WorkerDocuments, QuotingStatusErrorAndListing) {
  EXPECT_EQ(quoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length of 9 takes in the terminating null as well. Control characters below 0x20 are
  // dropped, not escaped, while 0x7f is kept.
  EXPECT_EQ(quoteText(std::string("x\x01\ny\tz\x1f\x7f", 9)), "\"xyz\x7f\"");
  EXPECT_EQ(quoteText("显卡 / é"), "\"显卡 / é\"");
  // The explicit length is needed because construction from a plain literal would end at the
  // embedded null.
  EXPECT_EQ(quoteText(std::string("a\0b", 3)), "\"ab\"");

  statusDocument s{1280, 720, 60, "GPU \"X\"", std::string(captureLostWarning), 1234};
  EXPECT_EQ(buildStatusDocument(s),
            "{\"Width\":1280,\"Height\":720,\"FPS\":60,\"Adapter\":\"GPU \\\"X\\\"\",\"Warning\":\"屏幕切换中 / "
            "等待采集恢复\",\"encode_us\":1234}");
  EXPECT_EQ(buildErrorDocument("采集参数越界"), "{\"error\":\"采集参数越界\"}");

  EXPECT_EQ(buildMonitorListing({}), "[]");
  std::vector<monitorInfo> ms(2);
  ms[0] = {0, "DP-1", "X.Org", 0, 0, 1920, 1080, 1};
  // The listing derives sizes from the edges: 3360 - 1920 = 1440 wide and 700 - (-200) = 900 high,
  // so a negative top edge has to be handled.
  ms[1] = {1, "HDMI\\1", "X.Org", 1920, -200, 3360, 700, 2};
  EXPECT_EQ(buildMonitorListing(ms),
            "[{\"index\":0,\"name\":\"DP-1\",\"adapter\":\"X.Org\",\"width\":1920,\"height\":1080},"
            "{\"index\":1,\"name\":\"HDMI\\\\1\",\"adapter\":\"X.Org\",\"width\":1440,\"height\":900}]");

  stateFixture f;
  f.state.writeError("boom");
  EXPECT_TRUE(f.state.stopping());
  // A 24-byte header plus the 16 characters of the error document. writeError also requests a
  // stop, unlike a successful writeRecord.
  ASSERT_EQ(f.sink.bytes.size(), 24u + 16u);
  EXPECT_EQ(f.sink.bytes[8], 4);
  EXPECT_EQ(f.sink.bytes.substr(24), "{\"error\":\"boom\"}");
}

TEST(WorkerClock, MicrosWithoutOverflowAndWaitBounds) {
  // 3 hours of a nanosecond counter would overflow ticks × 1,000,000 in 64 bits.
  int64_t threeHours = int64_t{3} * 3600 * 1'000'000'000;
  // The extra 1,999 ns count as one microsecond, because the remainder is cut off and not rounded.
  EXPECT_EQ(ticksToMicros(threeHours + 1'999, 1'000'000'000), int64_t{3} * 3600 * 1'000'000 + 1);
  EXPECT_EQ(ticksToMicros(12'345'678, 10'000'000), 1'234'567);
  auto w = frameWait(16'666'666, 1'000'000'000);
  // 16,666,666 ns is 166,666 units of 100 ns. The bound is the 16 whole milliseconds plus 10.
  EXPECT_EQ(w.dueIn100ns, 166'666);
  EXPECT_EQ(w.boundMs, 26);
  w = frameWait(5'000'000'000, 1'000'000'000);
  // Five seconds would give 5,010 ms by the same sum, so the bound is capped at 100.
  EXPECT_EQ(w.boundMs, 100);
  w = frameWait(1, 1'000'000'000);
  // One nanosecond is less than a unit, yet the wait must not become zero, so it is raised to 1.
  EXPECT_EQ(w.dueIn100ns, 1);
  EXPECT_EQ(w.boundMs, 10);
}
