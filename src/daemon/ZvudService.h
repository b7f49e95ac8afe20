#pragma once

// zvud's side of the service: the control's start action with its outcome
// logged, the log of every build, of every client a balancer names, and of the
// connections refused as coming from no trusted balancer.
//
// Threads: the main thread starts, stops and restarts; the build log is also
// written from the watch's poll thread after each rebuild, the connection log
// from the server's event-loop threads, the refusal log from its accept strand.

#include <chrono>
#include <stop_token>

#include "daemon/ZvudOptions.h"
#include "service/ServiceControl.h"

namespace zv {

// Logs every build of `module`: the names left out, and one line for each rebuild
// of the watch. Called before the module's first build: the poll thread reads
// the handler later.
void AttachBuildLog(TZVUDataModule& module);

// Logs each step of the rollout's schedule as it comes into force. Called before
// the service starts.
void AttachRolloutLog(TZVUDataModule& module);

// Logs every connection that a load balancer's PROXY header names a client for:
// behind a balancer, no tool on this host shows the clients, since every socket
// leads to the balancer. A balancer's health checks name none and stay unlogged.
void AttachConnectionLog(TZVUDataModule& module);

// At most one line per period about connections refused as coming from no
// trusted balancer, so that a scan of the port cannot flood the log.
inline constexpr std::chrono::seconds kRefusalLogPeriod{10};
// Logs refused connections, a warning per connection at most once a period,
// saying how many the line stands for.
void AttachRefusalLog(TZVUDataModule& module);
// Logs the update port's failures to take a connection (out of file
// descriptors, say), a warning at most once a period for a burst of them.
void AttachAcceptFailureLog(TZVUDataModule& module);

// The metrics endpoint's address for the whole run (unset: none), given once
// before the first start: a start or reload whose settings name another logs
// that the change takes a restart.
void KeepMetricsAddress(const std::optional<TListenAddress>& address);

// Reads the settings (file and command line) and runs the start action. Logs the
// outcome; returns whether the service runs.
// Once `stop` is requested the start is abandoned.
bool StartZvud(TServiceControl& control, const TZvudOptions& options,
               const std::stop_token& stop = {});

// SIGHUP: reads the settings again and moves the running service onto them: the
// new list is built and the new port bound while the old ones serve on. A reload
// that fails for any reason (settings unreadable or wrong, folder refused, list
// not built, port not had) leaves the service as it was, with the reason logged
// and systemd told that the reload failed. Once `stop` is requested the reload
// is abandoned, and the service runs on as it was.
void RestartZvud(TServiceControl& control, const TZvudOptions& options,
                 const std::stop_token& stop = {});

}  // namespace zv
