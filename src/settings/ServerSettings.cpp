#include "settings/ServerSettings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>

namespace zv {
namespace {

bool IsBlankOrControl(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsBlankOrControl(text[at])) ++at;
  return at;
}

// The quoted part that starts at the opening quote `at`; `at` ends past it.
std::string QuotedPart(std::string_view text, size_t& at) {
  std::string part;
  for (++at; at < text.size(); ++at) {
    if (text[at] != '"') {
      part += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == '"') {
      part += '"';
      ++at;
    } else {
      ++at;
      break;
    }
  }
  return part;
}

std::string PlainPart(std::string_view text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && text[at] != '.' && !IsBlankOrControl(text[at])) ++at;
  return std::string(text.substr(start, at - start));
}

}  // namespace

TStoredSettings ReadStoredSettings(const TIniFile& file) {
  const TStoredSettings defaults;
  TStoredSettings stored;
  stored.ServicePort = file.ReadInteger(kSettingsSection, kServicePortKey, defaults.ServicePort);
  stored.ReleasePath = file.ReadString(kSettingsSection, kReleasePathKey, defaults.ReleasePath);
  stored.UpgradeType = file.ReadInteger(kSettingsSection, kUpgradeTypeKey, defaults.UpgradeType);
  stored.AppVersion = file.ReadString(kSettingsSection, kAppVersionKey, defaults.AppVersion);
  return stored;
}

void WriteStoredSettings(TIniFile& file, const TStoredSettings& settings) {
  file.WriteInteger(kSettingsSection, kServicePortKey, settings.ServicePort);
  file.WriteString(kSettingsSection, kReleasePathKey, settings.ReleasePath);
  file.WriteInteger(kSettingsSection, kUpgradeTypeKey, settings.UpgradeType);
  file.WriteString(kSettingsSection, kAppVersionKey, settings.AppVersion);
}

TZvudStoredSettings ReadZvudStoredSettings(const TIniFile& file) {
  const TZvudStoredSettings defaults;
  TZvudStoredSettings stored;
  const int32_t timeout = file.ReadInteger(kSettingsSection, kSendTimeoutKey, defaults.SendTimeout);
  stored.SendTimeout = timeout < 0 ? defaults.SendTimeout : timeout;
  const int32_t requestTimeout =
      file.ReadInteger(kSettingsSection, kRequestTimeoutKey, defaults.RequestTimeout);
  stored.RequestTimeout = requestTimeout < 0 ? defaults.RequestTimeout : requestTimeout;
  stored.WatchMode = file.ReadString(kSettingsSection, kWatchModeKey, defaults.WatchMode);
  const int32_t poll = file.ReadInteger(kSettingsSection, kPollSecondsKey, defaults.PollSeconds);
  stored.PollSeconds = poll < 1 ? defaults.PollSeconds : poll;
  stored.ProxyProtocol = file.ReadInteger(kSettingsSection, kProxyProtocolKey, 0) != 0;
  stored.ProxyFrom = file.ReadString(kSettingsSection, kProxyFromKey, "");
  stored.Metrics = file.ReadString(kSettingsSection, kMetricsKey, "");
  stored.KeptBytes = file.ReadString(kSettingsSection, kKeptBytesKey, defaults.KeptBytes);
  return stored;
}

TRolloutTexts ReadRolloutTexts(const TIniFile& file) {
  const TRolloutTexts defaults;
  const auto read = [&file](const char* key, const std::string& fallback) {
    return file.ReadString(kSettingsSection, key, fallback);
  };
  return {.CandidatePath = read(kCandidatePathKey, defaults.CandidatePath),
          .CandidateVersion = read(kCandidateVersionKey, defaults.CandidateVersion),
          .RolloutPercent = read(kRolloutPercentKey, defaults.RolloutPercent),
          .RolloutFirst = read(kRolloutFirstKey, defaults.RolloutFirst),
          .RolloutSchedule = read(kRolloutScheduleKey, defaults.RolloutSchedule)};
}

void WriteRolloutTexts(TIniFile& file, const TRolloutTexts& texts) {
  file.WriteString(kSettingsSection, kCandidatePathKey, texts.CandidatePath);
  file.WriteString(kSettingsSection, kCandidateVersionKey, texts.CandidateVersion);
  file.WriteString(kSettingsSection, kRolloutPercentKey, texts.RolloutPercent);
  file.WriteString(kSettingsSection, kRolloutFirstKey, texts.RolloutFirst);
  file.WriteString(kSettingsSection, kRolloutScheduleKey, texts.RolloutSchedule);
}

TBudgetTexts ReadBudgetTexts(const TIniFile& file) {
  const TBudgetTexts defaults;
  const auto read = [&file](const char* key, const std::string& fallback) {
    return file.ReadString(kSettingsSection, key, fallback);
  };
  return {.MaxRate = read(kMaxRateKey, defaults.MaxRate),
          .ClientRate = read(kClientRateKey, defaults.ClientRate),
          .SiteRates = read(kSiteRatesKey, defaults.SiteRates),
          .MaxTransfers = read(kMaxTransfersKey, defaults.MaxTransfers),
          .TurnHold = read(kTurnHoldKey, defaults.TurnHold)};
}

namespace {

// Whether `path` lies below `folder`, links followed in both.
bool IsInsideFolder(const std::string& path, const std::string& folder) {
  std::error_code error;
  const std::filesystem::path inner = std::filesystem::canonical(path, error);
  if (error) return false;
  const std::filesystem::path outer = std::filesystem::canonical(folder, error);
  if (error) return false;
  const auto [outerEnd, innerAt] =
      std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return outerEnd == outer.end() && innerAt != inner.end();
}

}  // namespace

bool IsUsableReleasePath(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

std::string CandidatePathProblem(const std::string& releasePath, const std::string& candidatePath) {
  if (candidatePath.empty()) return {};
  if (!IsUsableReleasePath(candidatePath)) return kCandidatePathWrongText;
  std::error_code error;
  if (std::filesystem::equivalent(releasePath, candidatePath, error))
    return kCandidateIsReleaseText;
  if (IsInsideFolder(candidatePath, releasePath)) return kCandidateInReleaseText;
  return {};
}

std::string SettingsFileBeside(const std::string& executablePath) {
  return (std::filesystem::path(executablePath).parent_path() / kSettingsFileName).string();
}

std::string SettingsFileOf(const std::string& executablePath, const std::string& installedFile) {
  std::string beside = SettingsFileBeside(executablePath);
  std::error_code ignored;
  if (std::filesystem::exists(beside, ignored)) return beside;
  return executablePath.starts_with("/usr/") ? installedFile : beside;
}

std::string UserSettingsFile() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path folder;
  if (configHome && configHome[0] == '/') {
    folder = configHome;
  } else {
    const char* home = std::getenv("HOME");
    folder = std::filesystem::path(home ? home : "/") / ".config";
  }
  return (folder / "zelvane" / kSettingsFileName).string();
}

TListIndexError::TListIndexError(size_t index)
    : std::runtime_error("List index out of bounds (" + std::to_string(index) + ")") {}

std::vector<std::string> SplitAppVersion(std::string_view value) {
  std::vector<std::string> parts;
  size_t at = SkipBlanks(value, 0);
  while (at < value.size()) {
    parts.push_back(value[at] == '"' ? QuotedPart(value, at) : PlainPart(value, at));
    at = SkipBlanks(value, at);
    if (at < value.size() && value[at] == '.') {
      if (at + 1 == value.size()) parts.emplace_back();
      at = SkipBlanks(value, at + 1);
    }
  }
  return parts;
}

int32_t VersionPartValue(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  double number = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
  if (error != std::errc() || end != part.data() + part.size() || !std::isfinite(number)) {
    return 0;
  }
  const double rounded = std::nearbyint(number);  // the default mode rounds halves to even
  if (rounded < std::numeric_limits<int32_t>::min() ||
      rounded > std::numeric_limits<int32_t>::max()) {
    return 0;
  }
  return static_cast<int32_t>(rounded);
}

std::string FormatAppVersion(int32_t major, int32_t minor, int32_t release, int32_t build) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release) + "." +
         std::to_string(build);
}

std::string AppVersionFromStored(std::string_view stored) {
  const std::vector<std::string> parts = SplitAppVersion(stored);
  if (parts.size() < 4) throw TListIndexError(parts.size());
  return FormatAppVersion(VersionPartValue(parts[0]), VersionPartValue(parts[1]),
                          VersionPartValue(parts[2]), VersionPartValue(parts[3]));
}

}  // namespace zv
