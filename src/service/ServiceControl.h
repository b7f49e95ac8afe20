#pragma once

// The service's control: the start, stop and reload actions of every front end.
//
// A start checks the folder, hands the settings over to the data module, builds
// and publishes the list, then starts listening and watching; a stop ends all of
// that. The window runs a start on its worker thread, zvud on its main thread;
// both get the same outcome to show or log. A reload (zvud's SIGHUP) builds the
// new list and takes the new port while the service runs on, and replaces the
// running service only once both are had: a reload that fails changes nothing.
// A reload that changes only the rollout leaves the service and its connections
// alone: the rollout (service/Rollout.h) prepares the candidate's list, and puts
// it in force for the next list request of each client. The budgets of a
// start or a reload that succeeds are put in force at once, for the transfers
// in flight too, and so is the budget of kept bytes; they never need the
// service replaced.
//
// Threads: Start, Reload and Stop may be called from any thread. ActionLock
// serialises whole actions, so a start never overlaps a stop; before waiting for
// it, a start or a stop abandons the build in flight
// (TZVUDataModule::AbandonBuilds), so that it does not wait for an old folder's
// build to finish. A reload abandons the rebuild in flight too; the changes it
// was for stay counted, so the watch tries again if the reload fails.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "catalog/CommonUnit.h"
#include "service/ZVUDataModuleUnit.h"
#include "settings/BudgetSettings.h"
#include "settings/RolloutSettings.h"

namespace zv {

// What a start or a reload asks for: the settings handed over to the list, and
// what the service listens and watches by.
struct TStartRequest {
  TServiceSettings Settings;
  TServiceStart Service;
  TRolloutSettings Rollout;  // no candidate folder: no rollout
  // Put in force for the replies from then on, the ones in flight included.
  TBudgetSettings Budgets;
  // The process's budget of kept bytes (see TKeptBudget), put in force as the
  // budgets are: a lower one lets go of the bytes above it at once.
  uint64_t KeptBytes = TKeptBudget::kDefaultLimit;
};

struct TStartOutcome {
  enum class TResult {
    PathWrong,     // the folder or the candidate folder is refused: nothing was handed over
    BuildFailed,   // the list could not be built: the service was not started
    Abandoned,     // stopped by the caller, or overtaken by a newer start or a stop
    Started,       // the list is published and the server listens
    NotListening,  // the list is published, the server could not listen (a reload:
                   // nothing changed, the service runs on as it was)
  };
  TResult Result = TResult::PathWrong;
  // PathWrong: its status text; BuildFailed: the error; Started: the module's
  // status text; NotListening: why the port cannot be had.
  std::string Text;
  TBuildReport Build;  // Started and NotListening; empty when the service was kept
  // Started with a candidate whose list was built: that build.
  std::optional<TBuildReport> CandidateBuild;
  // Started by a reload that changed the rollout only: the service, its list
  // and its connections ran on untouched.
  bool ServiceKept = false;
  // Started: the system's error code when the folder cannot be watched (the list
  // then stays as built until the next start), 0 when it is watched; the same
  // for the candidate folder.
  int WatchError = 0;
  int CandidateWatchError = 0;
  // NotListening: the system's error code of the listening socket.
  int ListenError = 0;
};

class TServiceControl {
 public:
  explicit TServiceControl(TZVUDataModule& module) : Module(module) {}
  TServiceControl(const TServiceControl&) = delete;
  TServiceControl& operator=(const TServiceControl&) = delete;

  // The start action. `progress` (may be null) counts the build's files; once
  // `stop` is requested the build is abandoned. Never raises.
  TStartOutcome Start(const TStartRequest& request, const std::stop_token& stop = {},
                      TScanProgress* progress = nullptr);
  // The reload action: on success as Start; when the folder is refused, the list
  // cannot be built or the port cannot be had, the running service (settings,
  // list, port) is left as it was, and the outcome says why. Once `stop` is
  // requested the builds are abandoned, and so is the reload.
  TStartOutcome Reload(const TStartRequest& request, const std::stop_token& stop = {});
  // Stops the watch and the server; returns the module's status text.
  std::string Stop();

  TZVUDataModule& DataModule() { return Module; }

 private:
  // Fills in what the module says of the service now running.
  void TakeServiceOutcome(TStartOutcome& outcome) const;
  // Whether the service runs by the release settings and service of `request`
  // (ActionLock held).
  bool RunsBy(const TStartRequest& request) const;

  TZVUDataModule& Module;
  std::mutex ActionLock;
  std::optional<TStartRequest> Running;  // guarded by ActionLock; the last start that listens
};

}  // namespace zv
