#pragma once

// A data module and its control serving a folder on a port the system
// chooses: what the service's tests over real sockets start from.

#include <chrono>
#include <cstdint>
#include <string>

#include "service/ServiceControl.h"

namespace zv::test {

class TServedFolder {
 public:
  explicit TServedFolder(const TFolderMonitorFactory& makeMonitor = MakeFolderMonitor)
      : Module(TFolderWatchThread::kPollInterval, makeMonitor) {
    Module.AcceptPortZero(true);
  }

  // The start action on `folder` (version 1.0.0.0, smart file mode).
  TStartOutcome Start(const std::string& folder,
                      std::chrono::milliseconds sendTimeout = TTcpServer::kDefaultSendTimeout,
                      const TBudgetSettings& budgets = {}) {
    return Control.Start(Request(folder, sendTimeout, budgets));
  }
  static TStartRequest Request(
      const std::string& folder,
      std::chrono::milliseconds sendTimeout = TTcpServer::kDefaultSendTimeout,
      const TBudgetSettings& budgets = {}) {
    TStartRequest request;
    request.Settings = {.AppVersion = "1.0.0.0", .ReleasePath = folder, .UpgradeType = utSmartFile};
    request.Service = {.Port = 0, .SendTimeout = sendTimeout};
    request.Budgets = budgets;
    return request;
  }
  uint16_t Port() const { return Module.ListeningPort(); }

  TZVUDataModule Module;
  TServiceControl Control{Module};
};

}  // namespace zv::test
