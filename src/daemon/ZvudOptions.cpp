#include "daemon/ZvudOptions.h"

#include <CLI/CLI.hpp>
#include <charconv>

namespace zv {

std::optional<std::string> VersionText(const std::string& given) {
  int parts[4] = {};
  const char* at = given.data();
  const char* const end = given.data() + given.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
    const auto [next, error] = std::from_chars(at, end, parts[i]);
    if (error != std::errc() || next == at) return std::nullopt;
    at = next;
  }
  if (at != end) return std::nullopt;
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

std::optional<TZvudOptions> ParseZvudOptions(int argc, char** argv, int& exitCode) {
  TZvudOptions options;
  CLI::App app("zvud: publishes a release folder to update clients over TCP", "zvud");
  app.add_option("--release-dir", options.ReleaseDir, "the release folder to publish")->required();
  app.add_option("--port", options.Port, "TCP port to listen on")->capture_default_str();
  app.add_option("--upgrade-type", options.UpgradeType,
                 "upgrade method: 0 smart file mode, 1 version control mode")
      ->capture_default_str();
  app.add_option("--app-version", options.AppVersion, "application version, four numbers a.b.c.d")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    exitCode = app.exit(error);
    // Usage errors exit 2, as command-line programs do; --help exits 0.
    if (exitCode != 0) exitCode = 2;
    return std::nullopt;
  }
  return options;
}

}  // namespace zv
