// The worker program end to end under a private Xvfb (and PulseAudio for sound).

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>

#include "worker/testing.h"

using namespace tarno::worker::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kindVideo = 1, kindAudio = 2, kindStatus = 3, kindError = 4;

// Keeps the screen changing so the encoder has something to spend bits on: a
// pixmap of noise copied to moving places of the root window.
class screenPainter {
 public:
  explicit screenPainter(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    int s = DefaultScreen(d_);
    Window root = RootWindow(d_, s);
    pix_ = XCreatePixmap(d_, root, w_, h_, static_cast<unsigned>(DefaultDepth(d_, s)));
    gc_ = XCreateGC(d_, root, 0, nullptr);
    std::mt19937 rng(7);
    std::vector<uint32_t> px(static_cast<size_t>(w_) * h_);
    for (auto& p : px) p = rng();
    XImage* img = XCreateImage(d_, DefaultVisual(d_, s), static_cast<unsigned>(DefaultDepth(d_, s)), ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), w_, h_, 32, 0);
    XPutImage(d_, pix_, gc_, img, 0, 0, 0, 0, w_, h_);
    img->data = nullptr;
    XDestroyImage(img);
    XSync(d_, False);
    t_ = std::thread([this, root] {
      int k = 0;
      while (!stop_) {
        XCopyArea(d_, pix_, root, gc_, 0, 0, w_, h_, (k * 97) % 1000, (k * 53) % 500);
        XSync(d_, False);
        k++;
        std::this_thread::sleep_for(30ms);
      }
    });
  }
  ~screenPainter() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    if (d_) {
      XFreeGC(d_, gc_);
      XFreePixmap(d_, pix_);
      XCloseDisplay(d_);
    }
  }

 private:
  Display* d_ = nullptr;
  Pixmap pix_ = 0;
  GC gc_ = nullptr;
  unsigned w_ = 900, h_ = 560;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

bool startsWithIDRAccessUnit(const std::string& au) {
  // Access unit delimiter, then the sequence and picture parameter sets.
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size() && types.size() < 3; i++) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) types.push_back(au[i + 3] & 0x1F);
  }
  return types == std::vector<int>{9, 7, 8};
}

class WorkerRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new xvfbServer();
    if (!xvfb_->start()) {
      delete xvfb_;
      xvfb_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  }
  static xvfbServer* xvfb_;
};
xvfbServer* WorkerRun::xvfb_ = nullptr;

}  // namespace

TEST_F(WorkerRun, ListsTheScreen) {
  workerProcess w;
  ASSERT_TRUE(w.start({"--list"}));
  auto out = w.readAll();
  EXPECT_EQ(w.wait(5s), 0);
  EXPECT_EQ(out, "[{\"index\":0,\"name\":\"screen\",\"adapter\":\"The X.Org Foundation\",\"width\":1920,\"height\":1080}]");
}

TEST_F(WorkerRun, OptionErrorsBecomeOneErrorRecordAndExitZero) {
  struct tc {
    std::vector<std::string> args;
    std::string text;
  };
  for (const auto& c : std::vector<tc>{
           {{"--fps", "14"}, "采集参数越界"},
           {{"--height", "2161"}, "采集参数越界"},
           {{"--bitrate", "abc"}, "stoi"},
           {{"--bitrate"}, "采集参数缺失"},
           {{"--speed", "3"}, "采集参数无效"},
           {{"--screen", "1"}, "未找到可采集的屏幕"},
           {{"--screen", "-1"}, "未找到可采集的屏幕"},
       }) {
    workerProcess w;
    ASSERT_TRUE(w.start(c.args));
    auto out = w.readAll();
    EXPECT_EQ(w.wait(5s), 0) << c.text;
    std::string doc = "{\"error\":\"" + c.text + "\"}";
    ASSERT_EQ(out.size(), 24 + doc.size()) << c.text;
    EXPECT_EQ(out.substr(0, 4), "TAR1");
    EXPECT_EQ(out[8], kindError);
    EXPECT_EQ(out.substr(24), doc);
  }
}

TEST_F(WorkerRun, StreamsKeyFrameFirstAtTheFrameRateWithStatusOncePerSecond) {
  screenPainter painter(xvfb_->display());
  workerProcess w;
  ASSERT_TRUE(w.start({"--fps", "15", "--height", "360", "--bitrate", "500000"}));
  std::vector<parsedRecord> video, status;
  while (video.size() < 45) {
    auto r = w.next();
    ASSERT_TRUE(r) << "worker output ended after " << video.size() << " pictures";
    ASSERT_NE(r->kind, kindError) << r->payload;
    if (r->kind == kindVideo) video.push_back(*r);
    if (r->kind == kindStatus) status.push_back(*r);
  }
  EXPECT_EQ(video[0].flags, 1);
  EXPECT_TRUE(startsWithIDRAccessUnit(video[0].payload));
  // The frame rate, never above it (no catching up after a late picture).
  double seconds = static_cast<double>(video.back().micros - video.front().micros) / 1e6;
  EXPECT_LE(44 / seconds, 15.3) << seconds;
  EXPECT_GE(44 / seconds, 10.0) << seconds;
  // The next IDR comes with the GOP of two seconds (30 pictures).
  for (size_t i = 1; i < video.size(); i++) EXPECT_EQ(video[i].flags == 1, i == 30) << i;
  // At most one status record per second of capture time (their own stamps are the
  // time of writing, which trails the capture time by the encode).
  ASSERT_GE(status.size(), 2u);
  EXPECT_LE(status.size(), static_cast<size_t>(seconds) + 1);
  for (size_t i = 1; i < status.size(); i++) EXPECT_GE(status[i].micros - status[i - 1].micros, 900'000u);
  EXPECT_EQ(status[0].payload.substr(0, 44), "{\"Width\":640,\"Height\":360,\"FPS\":15,\"Adapter\"");

  // Closing standard input stops the worker with status 0, within one frame period
  // (67 ms) plus the wait bound (100 ms); the limit leaves room for a loaded machine.
  auto closed = std::chrono::steady_clock::now();
  w.closeInput();
  w.readAll(5s);
  EXPECT_EQ(w.wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
}

TEST_F(WorkerRun, IdrAndRateCommands) {
  screenPainter painter(xvfb_->display());
  workerProcess w;
  ASSERT_TRUE(w.start({"--fps", "15", "--height", "360", "--bitrate", "250000"}));
  std::vector<parsedRecord> video;
  auto readVideo = [&](size_t n) {
    size_t want = video.size() + n;
    while (video.size() < want) {
      auto r = w.next();
      if (!r) return false;
      if (r->kind == kindVideo) video.push_back(*r);
    }
    return true;
  };
  ASSERT_TRUE(readVideo(8));
  ASSERT_TRUE(w.send("idr\n"));
  ASSERT_TRUE(readVideo(3));
  // The command lands within a frame period: one of the next pictures is an IDR.
  size_t forced = 0;
  for (size_t i = 8; i < 11; i++) forced += video[i].flags;
  EXPECT_EQ(forced, 1u);

  // Bytes of 12 pictures at 250 kbit/s, then at 4 Mbit/s.
  ASSERT_TRUE(readVideo(13));
  size_t low = 0;
  for (size_t i = video.size() - 12; i < video.size(); i++) low += video[i].payload.size();
  size_t before = video.size();
  ASSERT_TRUE(w.send("rate 4000000\n"));
  ASSERT_TRUE(readVideo(15));
  size_t high = 0;
  for (size_t i = video.size() - 12; i < video.size(); i++) high += video[i].payload.size();
  EXPECT_GT(high, 3 * low) << low << " → " << high;
  // No key frame came with the new rate: key frames stay two seconds (30 pictures) apart.
  size_t lastKey = 0;
  for (size_t i = 0; i < before; i++) {
    if (video[i].flags == 1) lastKey = i;
  }
  for (size_t i = before; i < video.size(); i++) {
    EXPECT_EQ(video[i].flags == 1, (i - lastKey) % 30 == 0) << i << " after key frame " << lastKey;
  }
}

TEST_F(WorkerRun, LongCommandLineStops) {
  for (size_t len : {128u, 129u}) {
    workerProcess w;
    ASSERT_TRUE(w.start({"--fps", "15", "--height", "360"}));
    ASSERT_TRUE(w.next());  // running
    ASSERT_TRUE(w.send(std::string(len, 'x') + "\n"));
    if (len == 128) {
      std::this_thread::sleep_for(500ms);
      auto exited = w.wait(0ms);
      EXPECT_FALSE(exited) << "a 128-byte line must not stop the worker: " << *exited;
    } else {
      w.readAll(5s);
      EXPECT_EQ(w.wait(5s), 0);
    }
  }
}

namespace {

void writeToneWav(const std::string& path, double seconds, double hz) {
  const int rate = 48000, ch = 2;
  auto frames = static_cast<uint32_t>(seconds * rate);
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + frames * ch * 2);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(ch);
  u32(rate);
  u32(rate * ch * 2);
  u16(ch * 2);
  u16(16);
  f.write("data", 4);
  u32(frames * ch * 2);
  for (uint32_t i = 0; i < frames; i++) {
    auto v = static_cast<int16_t>(16000 * std::sin(2 * M_PI * hz * i / rate));
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v));
  }
}

// Power of one frequency in a block (Goertzel).
double tonePower(const std::vector<float>& x, double hz) {
  double w = 2 * M_PI * hz / 48000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

}  // namespace

TEST_F(WorkerRun, SystemSoundToneComesOutAsOpusEveryTenMilliseconds) {
  pulseServer pulse;
  if (!pulse.start()) GTEST_SKIP() << "PulseAudio is not installed (scripts/setup installs it)";
  auto paplay = findProgram("paplay");
  if (paplay.empty()) GTEST_SKIP() << "paplay is not installed";
  std::string wav = pulse.runtimeDir() + "/tone.wav";
  writeToneWav(wav, 8, 1000);
  pid_t player = spawnQuiet({paplay, "--device=test", wav});
  ASSERT_GT(player, 0);

  workerProcess w;
  ASSERT_TRUE(w.start({"--fps", "15", "--height", "360", "--audio"}));
  std::vector<parsedRecord> audio;
  while (audio.size() < 400) {
    auto r = w.next();
    ASSERT_TRUE(r) << "output ended after " << audio.size() << " audio records";
    ASSERT_NE(r->kind, kindError) << r->payload;
    if (r->kind == kindAudio) audio.push_back(*r);
  }
  stopChild(player);

  // Scheduled every 10 ms.
  size_t regular = 0;
  for (size_t i = 1; i < audio.size(); i++) regular += audio[i].micros - audio[i - 1].micros == 10'000;
  EXPECT_GT(regular, audio.size() * 9 / 10);

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> left;
  for (const auto& a : audio) {
    float pcm[960 * 2];
    int n = opus_decode_float(dec, reinterpret_cast<const unsigned char*>(a.payload.data()),
                              static_cast<opus_int32>(a.payload.size()), pcm, 960, 0);
    ASSERT_EQ(n, 480);
    for (int i = 0; i < n; i++) left.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(dec);
  // The last second holds the tone (the null sink's monitor may start late).
  std::vector<float> tail(left.end() - 48000, left.end());
  double tone = tonePower(tail, 1000), off = tonePower(tail, 1500) + tonePower(tail, 700);
  EXPECT_GT(tone, 1000 * off) << tone << " vs " << off;
  double rms = 0;
  for (float v : tail) rms += v * v;
  rms = std::sqrt(rms / tail.size());
  EXPECT_NEAR(rms, 16000.0 / 32768 / std::sqrt(2.0), 0.05);

  // The audio thread does not hold up the stop: end of input still ends the worker
  // within about a frame period plus the wait bound.
  auto closed = std::chrono::steady_clock::now();
  w.closeInput();
  w.readAll(5s);
  EXPECT_EQ(w.wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
}
