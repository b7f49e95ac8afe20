#pragma once

// What zvud shows of its work besides its log: the access log, and the metrics
// endpoint with the status page and /status.json beside /metrics, each only when
// asked for. Both last the whole run: a SIGHUP restart
// of the service leaves them as they are, and the counters go on.
//
// Threads: made, used and destroyed on the main thread, while the service is
// stopped at both ends of its life. The module's OnReply feeds the access log
// from the serving threads; the endpoint reads the module on its own thread.

#include <memory>
#include <optional>
#include <string>

#include "daemon/AccessLog.h"
#include "daemon/MetricsEndpoint.h"
#include "daemon/ZvudOptions.h"
#include "service/ZVUDataModuleUnit.h"

namespace zv {

// The metrics of `module` and of the endpoint's `lockouts`, as the endpoint serves them.
std::string ZvudMetricsText(const TZVUDataModule& module, const TEndpointLockouts& lockouts);

class TZvudObservation {
 public:
  // Opens the access log as `options` ask and starts the endpoint on `metrics`
  // (none when unset), and logs where each is. Raises std::exception when
  // either cannot be had.
  TZvudObservation(TZVUDataModule& module, const TZvudOptions& options,
                   const std::optional<TListenAddress>& metrics);

  // SIGUSR1: the access log's file is opened again by its name.
  void ReopenAccessLog();

 private:
  std::unique_ptr<TAccessLog> AccessLog;
  TEndpointLockouts Lockouts;  // before the endpoint, which counts in it
  std::unique_ptr<TMetricsEndpoint> Metrics;
};

}  // namespace zv
