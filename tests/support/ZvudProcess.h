#pragma once

// zvud as a child process, for the test programs that define ZVUD_PATH.

#include <algorithm>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace zv::test {

// zvud's command line for the given options; unless they name a settings file,
// one that does not exist, so that no file beside the test's zvud can change
// the outcome.
inline std::vector<std::string> ZvudArgv(const std::vector<std::string>& options) {
  std::vector<std::string> argv{ZVUD_PATH};
  if (std::find(options.begin(), options.end(), "--config") == options.end()) {
    argv.insert(argv.end(), {"--config", "/nonexistent/UpgradeServer.ini"});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

inline TChildProcess StartZvud(const std::vector<std::string>& options) {
  return TChildProcess(ZvudArgv(options));
}

}  // namespace zv::test
