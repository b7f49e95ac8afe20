#pragma once

// zvud's command line.

#include <cstdint>
#include <optional>
#include <string>

namespace zv {

struct TZvudOptions {
  std::string ReleaseDir;
  int32_t Port = 9000;
  int32_t UpgradeType = 0;
  std::string AppVersion = "0.0.0.0";
};

// Parses the command line. Prints help or a usage error itself and returns
// nullopt with the exit code in `exitCode`.
std::optional<TZvudOptions> ParseZvudOptions(int argc, char** argv, int& exitCode);

// "%d.%d.%d.%d" from a version given as four decimal numbers joined by ".";
// nullopt when it is not.
std::optional<std::string> VersionText(const std::string& given);

}  // namespace zv
