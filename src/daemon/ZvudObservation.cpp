#include "daemon/ZvudObservation.h"

#include <stdexcept>
#include <system_error>

#include "daemon/DaemonLog.h"
#include "daemon/MetricsText.h"
#include "service/RolloutRule.h"
#include "text/DisplayText.h"

namespace zv {

std::string ZvudMetricsText(const TZVUDataModule& module) {
  const std::shared_ptr<const TRolloutSettings> rollout = module.Rollout().Settings();
  const uint32_t share = rollout->CandidatePath.empty() ? 0 : ShareAt(*rollout, RolloutClock());
  return MetricsText({.Counts = module.Activity().Counts(),
                      .Connections = module.ConnectionCount(),
                      .WatchActive = module.WatchActive(),
                      .RolloutShare = share,
                      .Traffic = module.Traffic().Figures()});
}

TZvudObservation::TZvudObservation(TZVUDataModule& module, const TZvudOptions& options) {
  if (options.AccessLog) {
    try {
      AccessLog = std::make_unique<TAccessLog>(*options.AccessLog);
    } catch (const std::system_error& error) {
      throw std::runtime_error(std::string("the access log cannot be opened: ") + error.what());
    }
    module.Activity().OnReply = [log = AccessLog.get()](const TReplyRecord& record) {
      log->Add(record);
    };
    Log(TLogLevel::Info,
        "access log: " + (*options.AccessLog == "-" ? std::string("standard error")
                                                    : PrintableText(*options.AccessLog)));
  }
  if (options.Metrics) {
    const TListenAddress& address = *options.Metrics;
    try {
      Metrics = std::make_unique<TMetricsEndpoint>(
          address.Host, address.Port, [&module] { return ZvudMetricsText(module); },
          TMetricsEndpoint::TLimits{});
    } catch (const std::system_error& error) {
      throw std::runtime_error("the metrics endpoint cannot listen on " + address.Host + " port " +
                               std::to_string(address.Port) + ": " + error.what());
    }
    Log(TLogLevel::Info, "metrics on " + Metrics->Url());
  }
}

void TZvudObservation::ReopenAccessLog() {
  if (AccessLog) {
    AccessLog->Reopen();
  } else {
    Log(TLogLevel::Info, "SIGUSR1: there is no access log to reopen");
  }
}

}  // namespace zv
