#include "daemon/ZvudOptions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "daemon/ZvudCommandLine.h"
#include "fs/OperatorFile.h"
#include "net/PortNumber.h"
#include "platform/Process.h"
#include "settings/ServerSettings.h"
#include "text/IniFile.h"

namespace zv {
namespace {

// Unlike the other keys, a stored list that cannot be read is no default: which
// peers are trusted must be what the administrator wrote, or the start fails.
// A stored address that cannot be read fails the start, like one given on the command line.
std::optional<TListenAddress> StoredMetrics(const std::string& stored) {
  if (stored.empty()) return std::nullopt;
  std::optional<TListenAddress> address = ListenAddressFrom(stored);
  if (!address) {
    throw std::invalid_argument(std::string(kMetricsKey) + ": \"" + stored +
                                "\" is no HOST:PORT (an IPv4 address, or an IPv6 address in "
                                "brackets, and a port)");
  }
  return address;
}

TAddressPrefixes StoredProxyFrom(const std::string& stored) {
  if (stored.empty()) return LoopbackPrefixes();
  try {
    return ParseAddressPrefixes(stored);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(std::string(kProxyFromKey) + ": " + error.what());
  }
}

// A size that cannot be read fails the start: a budget of memory guessed at
// could be far more than the administrator meant.
uint64_t StoredKeptBytes(const std::string& stored) {
  try {
    return ParseByteCount(stored);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(std::string(kKeptBytesKey) + ": " + error.what());
  }
}

// A text of the file, with the command line's over it when given.
void TakeGiven(const std::optional<std::string>& given, std::string& text) {
  if (given) text = *given;
}

// The file's rollout keys with the command line's over them.
TRolloutTexts GivenRolloutTexts(const TIniFile& file, const TZvudOptions& options) {
  TRolloutTexts texts = ReadRolloutTexts(file);
  TakeGiven(options.CandidateDir, texts.CandidatePath);
  TakeGiven(options.CandidateVersion, texts.CandidateVersion);
  TakeGiven(options.RolloutPercent, texts.RolloutPercent);
  TakeGiven(options.RolloutFirst, texts.RolloutFirst);
  TakeGiven(options.RolloutSchedule, texts.RolloutSchedule);
  return texts;
}

// The file's budget keys with the command line's over them.
TBudgetTexts GivenBudgetTexts(const TIniFile& file, const TZvudOptions& options) {
  TBudgetTexts texts = ReadBudgetTexts(file);
  TakeGiven(options.MaxRate, texts.MaxRate);
  TakeGiven(options.ClientRate, texts.ClientRate);
  TakeGiven(options.SiteRates, texts.SiteRates);
  TakeGiven(options.MaxTransfers, texts.MaxTransfers);
  TakeGiven(options.TurnHold, texts.TurnHold);
  return texts;
}

// Raises with the reason when the file at `path` cannot serve as settings;
// whether it is there.
bool RequireReadableSettings(const std::string& path, TMissingSettings missing) {
  const bool found = ReadRegularFile(path, TIniFile::kMaxFileBytes).has_value();
  if (!found && missing == TMissingSettings::Refused) throw std::runtime_error("no such file");
  return found;
}

}  // namespace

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
  return FormatAppVersion(parts[0], parts[1], parts[2], parts[3]);
}

std::optional<TListenAddress> ListenAddressFrom(std::string_view given) {
  const size_t colon = given.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(given.substr(0, colon));
  const std::string_view portText = given.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      !IsPortNumber(port, true)) {
    return std::nullopt;
  }
  in6_addr address{};
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
  } else if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return TListenAddress{host, static_cast<uint16_t>(port)};
}

std::string ListenAddressText(const TListenAddress& address) {
  const bool v6 = address.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.Port);
}

TAddressBytes ClientAddressFrom(std::string_view given) {
  const TAddressPrefix address = ParseAddressPrefix(given);
  if (given.find('/') != std::string_view::npos) {
    throw std::invalid_argument("\"" + std::string(given) + "\" is a prefix, not one address");
  }
  return address.Bytes;
}

std::optional<TZvudOptions> ParseZvudOptions(int argc, const char* const* argv, int& exitCode) {
  TZvudCommandLine commandLine;
  return commandLine.Parse(argc, argv, exitCode);
}

TZvudSettings LoadZvudSettings(const TZvudOptions& options) {
  const TIniFile file(options.ConfigFile);
  const TStoredSettings stored = ReadStoredSettings(file);
  const TZvudStoredSettings own = ReadZvudStoredSettings(file);
  TZvudSettings settings;
  settings.ReleaseDir = options.ReleaseDir.value_or(stored.ReleasePath);
  settings.Port = options.Port.value_or(stored.ServicePort);
  // The window's method selection holds -1 (none), 0 or 1 whatever the file says.
  settings.UpgradeType = std::clamp(options.UpgradeType.value_or(stored.UpgradeType), -1, 1);
  settings.AppVersion =
      options.AppVersion ? *options.AppVersion : AppVersionFromStored(stored.AppVersion);
  settings.SendTimeout = options.SendTimeout.value_or(own.SendTimeout);
  settings.RequestTimeout = options.RequestTimeout.value_or(own.RequestTimeout);
  // An unknown stored mode falls back to the default, as an unreadable integer does.
  settings.Watch = options.Watch.value_or(WatchModeNamed(own.WatchMode).value_or(settings.Watch));
  settings.PollSeconds = options.PollSeconds.value_or(own.PollSeconds);
  settings.ProxyProtocol = options.ProxyProtocol.value_or(own.ProxyProtocol);
  settings.ProxyFrom = options.ProxyFrom ? *options.ProxyFrom : StoredProxyFrom(own.ProxyFrom);
  settings.Metrics = options.Metrics ? options.Metrics : StoredMetrics(own.Metrics);
  settings.KeptBytes = StoredKeptBytes(options.KeptBytes.value_or(own.KeptBytes));
  settings.Rollout = RolloutSettingsFrom(GivenRolloutTexts(file, options), settings.AppVersion);
  settings.Budgets = BudgetSettingsFrom(GivenBudgetTexts(file, options));
  return settings;
}

std::optional<TWatchMode> WatchModeNamed(std::string_view name) {
  if (name == "auto") return TWatchMode::Auto;
  if (name == "events") return TWatchMode::Events;
  if (name == "poll") return TWatchMode::Poll;
  return std::nullopt;
}

TZvudSettings LoadCheckedZvudSettings(const TZvudOptions& options, TMissingSettings missing) {
  const bool found = RequireReadableSettings(options.ConfigFile, missing);
  try {
    TZvudSettings settings = LoadZvudSettings(options);
    settings.FileFound = found;
    return settings;
  } catch (const TListIndexError& error) {
    throw std::runtime_error(std::string(kAppVersionKey) +
                             " has fewer than four parts: " + error.what());
  }
}

}  // namespace zv
