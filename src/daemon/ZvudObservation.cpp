/*
 * Connects the service module to its observers: a log line per reply, and pages served over HTTP.
 * The constructor opens the access log first and the endpoint second, and turns a system error
 * from either into a message that says which one failed. The pages hold functions that gather the
 * module's figures when called, so they refer to the live module and lockouts, and both must
 * outlive the endpoint.
 */
#include "daemon/ZvudObservation.h"

#include <stdexcept>
#include <system_error>

#include "daemon/DaemonLog.h"
#include "daemon/MetricsText.h"
#include "daemon/StatusFacts.h"
#include "daemon/StatusJson.h"
#include "daemon/StatusPage.h"
#include "text/DisplayText.h"

namespace zv {

std::string ZvudMetricsText(const TZVUDataModule& module, const TEndpointLockouts& lockouts) {
  // The sample made from the module's status lacks the endpoint's own lockouts, so their counts
  // are added before the text is made.
  TMetricsSample sample = MetricsSampleOf(GatherStatus(module, 0));
  sample.MetricsPort = lockouts.Counts();
  return MetricsText(sample);
}

namespace {

// The functions capture by reference and run long after this call has returned, so neither
// argument may be a temporary.
std::vector<TEndpointPage> EndpointPages(const TZVUDataModule& module,
                                         const TEndpointLockouts& lockouts) {
  return {
      {.Path = "/metrics",
       .ContentType = std::string(kMetricsContentType),
       .Source = [&module, &lockouts] { return ZvudMetricsText(module, lockouts); }},
      {.Path = "/",
       .ContentType = std::string(kStatusPageContentType),
       .Source = [&module] { return StatusPage(GatherStatus(module)); },
       .Headers = std::string(kStatusPageHeaders)},
      {.Path = "/status.json",
       .ContentType = std::string(kStatusJsonContentType),
       .Source = [&module] { return StatusJson(GatherStatus(module)); },
       .Headers = "Cache-Control: no-store\r\n"},
  };
}

}  // namespace

TZvudObservation::TZvudObservation(TZVUDataModule& module, const TZvudOptions& options,
                                   const std::optional<TListenAddress>& metrics) {
  if (options.AccessLog) {
    try {
      AccessLog = std::make_unique<TAccessLog>(*options.AccessLog);
    } catch (const std::system_error& error) {
      throw std::runtime_error(std::string("the access log cannot be opened: ") + error.what());
    }
    // The hook holds a bare pointer while `AccessLog` keeps the ownership, so the module must send
    // no reply once this object is gone. `ReopenAccessLog` works on the same `TAccessLog`, which
    // keeps the pointer good.
    module.Activity().OnReply = [log = AccessLog.get()](const TReplyRecord& record) {
      log->Add(record);
    };
    Log(TLogLevel::Info,
        "access log: " + (*options.AccessLog == "-" ? std::string("standard error")
                                                    : PrintableText(*options.AccessLog)));
  }
  if (metrics) {
    const TListenAddress& address = *metrics;
    try {
      // `Lockouts` goes in twice: the pages read it and the endpoint counts in it. It must be the
      // same object, or /metrics would show counts that never move.
      Metrics = std::make_unique<TMetricsEndpoint>(address.Host, address.Port,
                                                   EndpointPages(module, Lockouts),
                                                   TMetricsEndpoint::TLimits{}, Lockouts);
    } catch (const std::system_error& error) {
      throw std::runtime_error("the metrics endpoint cannot listen on " + address.Host + " port " +
                               std::to_string(address.Port) + ": " + error.what());
    }
    Log(TLogLevel::Info, "metrics on " + Metrics->Url("/metrics"));
    Log(TLogLevel::Info, "status page on " + Metrics->Url("/"));
  }
}

// After a log rotation renames the file, an open descriptor still writes to the renamed one;
// opening by name again moves the lines to the new file. Without an access log the signal is
// harmless and only noted.
void TZvudObservation::ReopenAccessLog() {
  if (AccessLog) {
    AccessLog->Reopen();
  } else {
    Log(TLogLevel::Info, "SIGUSR1: there is no access log to reopen");
  }
}

}  // namespace zv
