#pragma once

// The staged rollout as zvud's log and `zvud --check` tell it: the candidate, the
// share in force and the next step, and which release one client gets now and at
// each step to come. Pure functions; thread-safe.

#include <chrono>
#include <string>
#include <vector>

#include "net/AddressPrefix.h"
#include "settings/RolloutSettings.h"

namespace zv {

// "candidate /srv/zelvane/next (version 2.0.0.0) for 5 % of clients and always
// for 10.20.0.0/16; next step 2026-12-15T01:00:00Z 25 %", or that there is none.
std::string RolloutSummary(const TRolloutSettings& rollout, std::chrono::sys_seconds now);

// "the share of clients that get the candidate is now 25 %; next step ...".
std::string RolloutStepText(const TRolloutSettings& rollout, uint32_t share,
                            std::chrono::sys_seconds now);

// Which release the client at `client` (shown as `clientText`) gets now, then at
// each step of the schedule still to come: one line each.
std::vector<std::string> ClientReleaseLines(const TRolloutSettings& rollout,
                                            const TAddressBytes& client,
                                            const std::string& clientText,
                                            std::chrono::sys_seconds now);

}  // namespace zv
