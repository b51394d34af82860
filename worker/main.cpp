// tarno-capture: captures one monitor and the chosen sound, encodes them and writes
// framed records to standard output; reads one-line commands from standard input.

#include <memory>
#include <string>
#include <vector>

#include "worker/clock.h"
#include "worker/platform.h"
#include "worker/state.h"
#include "worker/worker.h"

namespace {
// The command reader may still be blocked in a read when main returns: standard
// input lives as long as the process.
struct unowned {
  void operator()(tarno::worker::byteSource*) const {}
};
}  // namespace

int main(int argc, char** argv) {
  using namespace tarno::worker;
  auto clock = workerClock::start();
  restrictLibrarySearch();
  prepareStandardStreams();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto state = std::make_shared<workerState>(standardOutput(), clock);
  std::shared_ptr<byteSource> commands(&standardInput(), unowned{});
  return runWorker(args, state, commands, platformBackends());
}
