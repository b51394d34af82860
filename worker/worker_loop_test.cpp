// The worker's main loop in-process over stand-in capture and encoder backends, with
// commands released as the pictures go by.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "worker/capture.h"
#include "worker/encoder.h"
#include "worker/io.h"
#include "worker/state.h"
#include "worker/worker.h"

namespace tarno::worker {
namespace {

// What the loop did to the encoder.
struct encoderLog {
  std::mutex mu;
  std::condition_variable changed;
  int encodes = 0;
  std::vector<int> reconfigured;

  // Waits until at least n pictures were encoded; false after 10 s.
  bool waitEncodes(int n) {
    std::unique_lock g(mu);
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return encodes >= n; });
  }
};

class fakeEncoder final : public videoEncoder {
 public:
  fakeEncoder(int bitrate, std::shared_ptr<encoderLog> log) : bitrate_(bitrate), log_(std::move(log)) {}
  result<> reconfigure(int bitrate) override {
    std::lock_guard g(log_->mu);
    log_->reconfigured.push_back(bitrate);
    bitrate_ = bitrate;
    return {};
  }
  result<int64_t> encode(uint64_t) override {
    {
      std::lock_guard g(log_->mu);
      log_->encodes++;
    }
    log_->changed.notify_all();
    return 100;
  }
  int bitrate() const override { return bitrate_; }

 private:
  int bitrate_;
  std::shared_ptr<encoderLog> log_;
};

class fakeCapture final : public captureSource {
 public:
  result<bool> acquire() override { return true; }
  result<> compose() override { return {}; }
  frameSize outputSize() const override { return {64, 36}; }
  const std::string& adapterName() const override { return name_; }
  bool lost() const override { return false; }
  composedOutput output() const override { return {}; }

 private:
  std::string name_ = "test adapter";
};

// Command lines, each handed out once the encoder has seen its number of pictures.
class pacedCommands final : public byteSource {
 public:
  pacedCommands(std::shared_ptr<encoderLog> log, std::vector<std::pair<int, std::string>> script)
      : log_(std::move(log)), script_(std::move(script)) {}
  long read(uint8_t* buf, size_t n) override {
    if (next_ >= script_.size()) return 0;
    auto& [after, line] = script_[next_++];
    if (!log_->waitEncodes(after)) return 0;
    size_t k = std::min(n, line.size());
    std::copy_n(line.data(), k, buf);
    return static_cast<long>(k);
  }

 private:
  std::shared_ptr<encoderLog> log_;
  std::vector<std::pair<int, std::string>> script_;
  size_t next_ = 0;
};

TEST(WorkerLoop, RateCommandsReconfigureOnlyOnAChange) {
  auto log = std::make_shared<encoderLog>();
  workerBackends b;
  b.enumerateMonitors = [] { return result<std::vector<monitorInfo>>(std::vector<monitorInfo>{monitorInfo{}}); };
  b.openCapture = [](const monitorInfo&, int, workerState&) -> result<std::unique_ptr<captureSource>> {
    return std::make_unique<fakeCapture>();
  };
  b.openEncoder = [log](captureSource&, const encoderSettings& s, workerState&) -> result<std::unique_ptr<videoEncoder>> {
    return std::make_unique<fakeEncoder>(s.bitrate, log);
  };
  // The same rate as the start, a new one, the new one again, then stop; each a few
  // pictures after the last.
  auto commands = std::make_shared<pacedCommands>(log, std::vector<std::pair<int, std::string>>{
                                                          {1, "rate 300000\n"},
                                                          {5, "rate 450000\n"},
                                                          {10, "rate 450000\n"},
                                                          {15, "stop\n"},
                                                      });
  memorySink out;
  auto state = std::make_shared<workerState>(out, workerClock::start());
  std::vector<std::string> args{"--fps", "60", "--height", "360", "--bitrate", "300000"};
  EXPECT_EQ(runWorker(args, state, commands, b), 0);
  std::lock_guard g(log->mu);
  EXPECT_GE(log->encodes, 15);
  EXPECT_EQ(log->reconfigured, std::vector<int>{450000});
}

}  // namespace
}  // namespace tarno::worker
