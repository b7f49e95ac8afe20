/*
 * Holds the table of settings keys as constant data and hands out a read-only view of it.
 */
#include "settings/SettingsKeys.h"

namespace zv {
namespace {

// The values fill TSettingsKey by position, so a field added in the middle of that struct shifts
// them in each row. The array takes its length from its rows, and their order here is the order
// callers see.
constexpr TSettingsKey kKeys[] = {
    {kServicePortKey, "9000", true, "--port"},
    {kReleasePathKey, "", true, "--release-dir"},
    {kUpgradeTypeKey, "0", true, "--upgrade-type"},
    {kAppVersionKey, "0.0.0.0", true, "--app-version"},
    {kSendTimeoutKey, "300", false, "--send-timeout"},
    {kRequestTimeoutKey, "30", false, "--request-timeout"},
    {kWatchModeKey, "auto", false, "--watch"},
    {kPollSecondsKey, "5", false, "--poll-seconds"},
    {kProxyProtocolKey, "0", false, "--proxy-protocol"},
    {kProxyFromKey, "127.0.0.0/8,::1", false, "--proxy-from"},
    {kMetricsKey, "", false, "--metrics"},
    {kKeptBytesKey, "32MB", false, "--kept-bytes"},
    {kCandidatePathKey, "", true, "--candidate-dir"},
    {kCandidateVersionKey, "", true, "--candidate-version"},
    {kRolloutPercentKey, "0", true, "--rollout-percent"},
    {kRolloutFirstKey, "", true, "--rollout-first"},
    {kRolloutScheduleKey, "", true, "--rollout-schedule"},
    {kMaxRateKey, "0", true, "--max-rate"},
    {kClientRateKey, "0", true, "--client-rate"},
    {kSiteRatesKey, "", true, "--site-rates"},
    {kMaxTransfersKey, "0", true, "--max-transfers"},
    {kTurnHoldKey, "30", true, "--turn-hold"},
};

}  // namespace

// The view points into the static table, so it stays valid for the whole run and needs no copy.
std::span<const TSettingsKey> SettingsKeys() { return kKeys; }

}  // namespace zv
