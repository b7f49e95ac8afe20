#pragma once

// zvud's command line: an option for every directive of the settings table
// (its help and its check are the row's), and the options of zvud alone
// (--config, --check, --client, --access-log, --version). Options left out leave
// the settings file's value. Built and used on the main thread.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/ZvudOptions.h"

namespace zv {

class TZvudCommandLine {
 public:
  TZvudCommandLine();
  TZvudCommandLine(const TZvudCommandLine&) = delete;
  TZvudCommandLine& operator=(const TZvudCommandLine&) = delete;

  // Parses the command line. Prints help or a usage error itself and returns
  // nullopt with the exit code (0 for help and --version, 2 for a usage error)
  // in `exitCode`.
  std::optional<TZvudOptions> Parse(int argc, const char* const* argv, int& exitCode);

  // Every option's long names ("--port", "--no-proxy-protocol", ...).
  std::vector<std::string> OptionNames() const;

 private:
  void AddDirectiveOptions();
  void AddActions();
  TZvudOptions Given() const;
  // Raises CLI::ValidationError for options that are wrong only together.
  void CheckTogether() const;

  CLI::App App;
  // The values as parsed; an option's count says whether it was given.
  TZvudOptions Options;
  // One text, and one switch, per directive, in the table's order; sized once,
  // since CLI11 keeps their addresses.
  std::vector<std::string> Texts;
  std::unique_ptr<bool[]> Switches;
  std::string Client;
  std::string AccessLog;
};

}  // namespace zv
