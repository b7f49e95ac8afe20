/*
 * Works out how many descriptors the settings call for and words a warning when the limit falls
 * short.
 */
#include "daemon/DescriptorLimit.h"

#include <algorithm>

#include "net/TcpServer.h"

namespace zv {

uint64_t DescriptorsNeeded(const TBudgetSettings& budgets) {
  // With MaxTransfers at 0 (no limit) the listen queue alone decides what is added to
  // kOwnDescriptors.
  return kOwnDescriptors +
         std::max<uint64_t>(TTcpServer::kListenQueue, uint64_t{2} * budgets.MaxTransfers);
}

std::optional<std::string> DescriptorShortage(uint64_t limit, const TBudgetSettings& budgets) {
  const uint64_t needed = DescriptorsNeeded(budgets);
  if (limit >= needed) return std::nullopt;
  return "the open-file limit of " + std::to_string(limit) + " is below the " +
         std::to_string(needed) +
         " descriptors the settings need: clients beyond it wait unaccepted "
         "(raise LimitNOFILE in the unit, or ulimit -n)";
}

}  // namespace zv
