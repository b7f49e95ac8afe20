#pragma once

// The keys of the settings file, in one table: each key's name, the default it
// has when the file lacks it, whether the window reads it beside zvud, and
// zvud's option that overrides it. The readers use the names declared here, and
// the reference pages (docs/zvud.md, the manual page) are tested against the
// table, so that no key is documented and ignored. Constant data; any thread.

#include <span>
#include <string_view>

namespace zv {

inline constexpr char kSettingsFileName[] = "UpgradeServer.ini";
inline constexpr char kSettingsSection[] = "ZelvaneUpgradeServer";

// The four keys that both front ends read, and the window writes.
inline constexpr char kServicePortKey[] = "ServicePort";
inline constexpr char kReleasePathKey[] = "ReleasePath";
inline constexpr char kUpgradeTypeKey[] = "UpgradeType";
inline constexpr char kAppVersionKey[] = "AppVersion";
// zvud's own keys, which the window leaves alone.
inline constexpr char kSendTimeoutKey[] = "SendTimeout";
inline constexpr char kRequestTimeoutKey[] = "RequestTimeout";
inline constexpr char kWatchModeKey[] = "WatchMode";
inline constexpr char kPollSecondsKey[] = "PollSeconds";
inline constexpr char kProxyProtocolKey[] = "ProxyProtocol";
inline constexpr char kProxyFromKey[] = "ProxyFrom";
inline constexpr char kMetricsKey[] = "Metrics";
inline constexpr char kKeptBytesKey[] = "KeptBytes";
// The staged rollout's keys, which both front ends read.
inline constexpr char kCandidatePathKey[] = "CandidatePath";
inline constexpr char kCandidateVersionKey[] = "CandidateVersion";
inline constexpr char kRolloutPercentKey[] = "RolloutPercent";
inline constexpr char kRolloutFirstKey[] = "RolloutFirst";
inline constexpr char kRolloutScheduleKey[] = "RolloutSchedule";
// The budgets of a release storm, which both front ends read and neither writes.
inline constexpr char kMaxRateKey[] = "MaxRate";
inline constexpr char kClientRateKey[] = "ClientRate";
inline constexpr char kSiteRatesKey[] = "SiteRates";
inline constexpr char kMaxTransfersKey[] = "MaxTransfers";
inline constexpr char kTurnHoldKey[] = "TurnHold";

struct TSettingsKey {
  std::string_view Name;
  std::string_view Default;   // as the file would hold it
  bool ReadByWindow = false;  // zvud reads every key
  std::string_view Option;    // zvud's command-line option that overrides it
};

// Every key, in the order the reference lists them.
std::span<const TSettingsKey> SettingsKeys();

}  // namespace zv
