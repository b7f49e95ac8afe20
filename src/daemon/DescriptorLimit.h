#pragma once

// How many descriptors zvud's settings need, beside the limit it runs under:
// each client connection holds one, a running file transfer one more for its
// file, and a burst of clients may fill the listen queue at once. Pure
// functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "settings/BudgetSettings.h"

namespace zv {

// What zvud holds besides its clients: logs, the folder watch, the listening
// sockets, the metrics endpoint and its clients.
inline constexpr uint64_t kOwnDescriptors = 64;

// The descriptors `budgets` need at the least: zvud's own, and room for a full
// listen queue of clients or for every transfer MaxTransfers lets run (a
// socket and a file each), whichever is more.
uint64_t DescriptorsNeeded(const TBudgetSettings& budgets);

// The warning for a limit below what `budgets` need; nullopt when it suffices.
std::optional<std::string> DescriptorShortage(uint64_t limit, const TBudgetSettings& budgets);

}  // namespace zv
