#pragma once

// zvud's configuration: the settings file, with the command line over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "digest/KeptContent.h"
#include "net/AddressPrefix.h"
#include "service/FolderWatchThread.h"
#include "settings/BudgetSettings.h"
#include "settings/RolloutSettings.h"

namespace zv {

// Where a listening socket of zvud's own binds: an IPv4 address, or an IPv6
// address (given within brackets), and a port (0: the system chooses).
struct TListenAddress {
  std::string Host;  // without brackets
  uint16_t Port = 0;
  friend bool operator==(const TListenAddress&, const TListenAddress&) = default;
};

// "127.0.0.1:9101", "[::1]:9101": as ListenAddressFrom reads it.
std::string ListenAddressText(const TListenAddress& address);

// What the command line says; unset options leave the settings file's value.
struct TZvudOptions {
  std::string ConfigFile;    // UpgradeServer.ini beside the executable unless given
  bool ConfigGiven = false;  // --config named it
  std::optional<std::string> ReleaseDir;
  std::optional<int32_t> Port;
  std::optional<int32_t> UpgradeType;
  std::optional<std::string> AppVersion;  // already "%d.%d.%d.%d"
  std::optional<int32_t> SendTimeout;     // seconds
  std::optional<int32_t> RequestTimeout;  // seconds
  std::optional<TWatchMode> Watch;
  std::optional<int32_t> PollSeconds;
  std::optional<std::string> KeptBytes;  // already checked
  bool Check = false;                    // --check: test the settings and the folder, serve nothing
  std::optional<bool> ProxyProtocol;
  std::optional<TAddressPrefixes> ProxyFrom;
  // The rollout's keys as given, each already checked on its own.
  std::optional<std::string> CandidateDir;
  std::optional<std::string> CandidateVersion;
  std::optional<std::string> RolloutPercent;
  std::optional<std::string> RolloutFirst;
  std::optional<std::string> RolloutSchedule;
  // The budgets' keys as given, each already checked on its own.
  std::optional<std::string> MaxRate;
  std::optional<std::string> ClientRate;
  std::optional<std::string> SiteRates;
  std::optional<std::string> MaxTransfers;
  std::optional<std::string> TurnHold;
  // --check --client: the address whose release the check tells.
  std::optional<TAddressBytes> Client;
  std::string ClientText;
  // For the whole run, untouched by SIGHUP's restarts: the access log's file
  // ("-": standard error) and the metrics endpoint's address; unset: none.
  std::optional<std::string> AccessLog;
  std::optional<TListenAddress> Metrics;
};

// What a start uses, as the window's start action would have it.
struct TZvudSettings {
  std::string ReleaseDir;
  int32_t Port = 9000;
  int32_t UpgradeType = 0;  // -1, 0 or 1, as the window's method selection holds it
  std::string AppVersion;
  // Seconds a reply may make no progress before its connection ends; 0: never.
  // zvud's own key (SendTimeout), which the window leaves alone.
  int32_t SendTimeout = 300;
  // Seconds a request may take to arrive whole from its first byte before its
  // connection ends; 0: never. zvud's own key (RequestTimeout).
  int32_t RequestTimeout = 30;
  // How the folder watch learns of changes, and the period of a poll; zvud's own
  // keys (WatchMode: auto, events or poll), which the window leaves alone.
  TWatchMode Watch = TWatchMode::Auto;
  int32_t PollSeconds = 5;
  // Whether every connection begins with a load balancer's PROXY header naming
  // the client; zvud's own key (ProxyProtocol: 1 on, 0 off).
  bool ProxyProtocol = false;
  // The balancers allowed to send that header: addresses and prefixes; a
  // connection from any other peer is refused. zvud's own key (ProxyFrom:
  // comma-separated, as --proxy-from takes it); this host's balancer by default.
  TAddressPrefixes ProxyFrom = LoopbackPrefixes();
  // The most bytes of small files kept in memory for every list together; 0:
  // none. zvud's own key (KeptBytes: "32MB").
  uint64_t KeptBytes = TKeptBudget::kDefaultLimit;
  // The staged rollout: keys CandidatePath, CandidateVersion (AppVersion when
  // empty), RolloutPercent, RolloutFirst and RolloutSchedule.
  TRolloutSettings Rollout;
  // The budgets of a release storm: keys MaxRate, ClientRate, SiteRates,
  // MaxTransfers and TurnHold.
  TBudgetSettings Budgets;
  // The metrics endpoint's address (key Metrics, or --metrics); unset: none.
  // Taken at the start only: the endpoint lasts the whole run.
  std::optional<TListenAddress> Metrics;
  // Whether the settings file was there; a missing one gives the defaults.
  bool FileFound = true;
};

// "auto", "events" or "poll"; nullopt for anything else.
std::optional<TWatchMode> WatchModeNamed(std::string_view name);

// "HOST:PORT" with HOST an IPv4 address or "[IPv6 address]"; nullopt otherwise.
std::optional<TListenAddress> ListenAddressFrom(std::string_view given);

// The address of one client, IPv4 or IPv6, as the rollout weighs it. Raises
// std::invalid_argument quoting the text when it is no single address.
TAddressBytes ClientAddressFrom(std::string_view given);

// Parses the command line. Prints help or a usage error itself and returns
// nullopt with the exit code (0 for help, 2 for a usage error) in `exitCode`.
std::optional<TZvudOptions> ParseZvudOptions(int argc, const char* const* argv, int& exitCode);

// "%d.%d.%d.%d" from a version given as four decimal numbers joined by ".";
// nullopt when it is not.
std::optional<std::string> VersionText(const std::string& given);

// Reads the settings file (defaults when it is missing) and lays the command
// line over it. Raises TListIndexError for a stored version of fewer than four
// parts, std::invalid_argument for a stored ProxyFrom that is no list of
// addresses, a KeptBytes that is no size or a rollout key that is wrong (its
// message begins with the key).
TZvudSettings LoadZvudSettings(const TZvudOptions& options);

// What a settings file that is not there means: the defaults (a first start),
// or a fault (a reload, which must not restart on the defaults because the file
// was deleted; a check of a file named by --config).
enum class TMissingSettings { Defaults, Refused };

// LoadZvudSettings, after making sure the settings file can be read: one that
// exists and cannot be read, is no regular file (a FIFO or a device is never
// read) or is larger than TIniFile::kMaxFileBytes raises std::runtime_error with
// the reason instead of being taken for empty; so does a missing one when
// `missing` refuses it. A stored version of fewer than four parts raises too,
// naming the key.
TZvudSettings LoadCheckedZvudSettings(const TZvudOptions& options,
                                      TMissingSettings missing = TMissingSettings::Defaults);

}  // namespace zv
