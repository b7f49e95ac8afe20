#pragma once

// The settings value: every key of the settings file parsed, one field per
// directive of the table (DirectiveTable.cpp says which key fills which field,
// its default and its parser). A plain value, copied to hand it over; the
// defaults are the table's (DefaultSettings), never written here.

#include <cstdint>
#include <optional>
#include <string>

#include "net/AddressPrefix.h"
#include "settings/BudgetSettings.h"
#include "settings/RolloutSettings.h"
#include "settings/ValueParsers.h"
#include "settings/WatchMode.h"

namespace zv {

struct TSettings {
  // Read by the window and zvud; the window writes them.
  int32_t Port = 0;
  std::string ReleaseDir;
  // As the file holds it: any integer; a start uses -1, 0 or 1, the nearest.
  int32_t UpgradeType = 0;
  // As the file holds it (see AppVersionFromStored); a start uses the version text.
  std::string AppVersion;
  // zvud's own: seconds without progress of a reply, and to receive a request
  // whole; 0: never.
  int32_t SendTimeout = 0;
  int32_t RequestTimeout = 0;
  TWatchMode Watch = TWatchMode::Auto;
  int32_t PollSeconds = 0;
  // Whether every connection begins with a balancer's PROXY header, and the
  // balancers allowed to send one.
  bool ProxyProtocol = false;
  TAddressPrefixes ProxyFrom;
  // The metrics endpoint and status page; taken at the start only.
  std::optional<TListenAddress> Metrics;
  // The most bytes of small files kept in memory for every list together.
  uint64_t KeptBytes = 0;
  // The staged rollout; its CandidateVersion is empty for AppVersion until
  // RolloutInForce fills it in.
  TRolloutSettings Rollout;
  // The budgets of a release storm.
  TBudgetSettings Budgets;
  // Where the mirror endpoint for branch servers listens; unset: none.
  std::optional<TListenAddress> MirrorListen;
};

// The rollout a start puts in force: an empty CandidateVersion is `appVersion`.
TRolloutSettings RolloutInForce(const TRolloutSettings& rollout, std::string_view appVersion);

}  // namespace zv
