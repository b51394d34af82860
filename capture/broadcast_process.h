#pragma once
// The capture worker as a child process of the broadcaster: started with its
// standard input and output as pipes and no window of its own, and tied to the
// broadcaster's lifetime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"

namespace tarno {

class captureProcess {
 public:
  virtual ~captureProcess() = default;
  // The operating system's id of the running worker.
  virtual uint32_t id() const = 0;
  // Blocking read of the worker's standard output: the count read, 0 at its end.
  virtual result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of data to the worker's standard input.
  virtual result<> write(std::span<const uint8_t> data) = 0;
  // Closes our end of the worker's standard input (the worker sees end of input).
  virtual void closeInput() = 0;
  // Ends the worker at once.
  virtual void kill() = 0;
  // Waits until the worker has ended and returns its exit status.
  virtual result<int> wait() = 0;
};

// Starts the worker at path with args (without the program name). Its standard
// error goes nowhere; on Windows it gets no console window.
result<std::unique_ptr<captureProcess>> startCaptureProcess(const std::filesystem::path& path,
                                                            std::span<const std::string> args);

// Ties the worker's lifetime to this process, so that the system ends the worker
// whenever the broadcaster ends, however it ends. Returns the release operation,
// to be called once the worker has been reaped.
result<std::function<void()>> ownCaptureProcess(uint32_t processID);

// The directory of the running executable (where the worker is shipped beside it).
result<std::filesystem::path> executableDirectory();

}  // namespace tarno
