#pragma once

// zvud's command line: every option, its help text and its check, and what each
// given value becomes in TZvudOptions. Options left out leave the settings
// file's value. Built and used on the main thread.

#include <CLI/CLI.hpp>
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
  void AddServiceOptions();
  void AddProxyOptions();
  void AddRolloutOptions();
  void AddBudgetOptions();
  void AddObservationOptions();
  void AddActions();
  TZvudOptions Given() const;
  // Raises CLI::ValidationError for options that are wrong only together.
  void CheckTogether() const;

  CLI::App App;
  // The values as parsed; an option's count says whether it was given.
  TZvudOptions Options;
  std::string ReleaseDir;
  std::string AppVersion;
  int32_t Port = 0;
  int32_t UpgradeType = 0;
  int32_t SendTimeout = 0;
  int32_t RequestTimeout = 0;
  std::string Watch;
  int32_t PollSeconds = 0;
  std::string KeptBytes;
  bool ProxyProtocol = false;
  std::string ProxyFrom;
  std::string CandidateDir;
  std::string CandidateVersion;
  std::string RolloutPercent;
  std::string RolloutFirst;
  std::string RolloutSchedule;
  std::string MaxRate;
  std::string ClientRate;
  std::string SiteRates;
  std::string MaxTransfers;
  std::string TurnHold;
  std::string Client;
  std::string AccessLog;
  std::string Metrics;
};

}  // namespace zv
