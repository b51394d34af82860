#pragma once
// The command line and environment of tarno-server.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/config.h"

namespace tarno::cloud {

struct options {
  config cfg;
  std::optional<std::filesystem::path> webRoot;
  std::string tlsCert;
  std::string tlsKey;
};

// Parses argv and the TARNO_* environment (flags win). help is set when --help was
// asked for; its text is then in helpText. Secrets come from files or the environment.
struct parseResult {
  bool help = false;
  std::string helpText;
  options opts;
};
result<parseResult> parseOptions(int argc, const char* const* argv);

}  // namespace tarno::cloud
