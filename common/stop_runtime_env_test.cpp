// Linked into every test binary: stops the runtime once the tests are over, before
// exit-time cleanup (OpenSSL's among it) frees what a runtime thread may still be using.
// The runtime's header pulls in Asio; this file is compiled into each test binary, so it
// declares the one function it needs (common/runtime.h).
#include <gtest/gtest.h>

namespace tarno {
void stopRuntime();
}

namespace {

class stopRuntimeAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { tarno::stopRuntime(); }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new stopRuntimeAtEnd);

}  // namespace
