#pragma once

// The release's file list: its builds, the generations that decide which build
// may publish, and the list published now with the folder it describes.
//
// Owns the settings of the running service (one snapshot for builds and
// connections), the published list, the digest cache of the builds and the
// generation counter.
//
// Threads: builds run on any thread (a front end's, the window's worker, the
// watch's poll thread); connections read the published list and the settings on
// the server's event-loop threads; the service's control advances generations
// and installs lists.
//
// Builds: one at a time (BuildLock is held for a whole build; a second waits).
// Every start, stop and settings hand-over advances the generation; a build that
// began under an older generation is stopped at its next safe point and never
// publishes, so the list in force is always the newest hand-over's.
//
// Locks: SettingsLock guards the settings, the generation and its stop source;
// ListLock guards the published list pointer and the serial of the last one,
// and is held only to exchange or copy that pointer. A publish holds
// SettingsLock, then ListLock, so that the generation cannot move between its
// check and the exchange; no thread takes them the other way round.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/CommonUnit.h"
#include "catalog/DigestCache.h"
#include "fs/FileDescriptor.h"
#include "service/FolderWatchThread.h"
#include "service/ServiceActivity.h"

namespace zv {

inline constexpr int32_t utSmartFile = 0;
inline constexpr int32_t utVersionControl = 1;

// One published list and the folder it describes, held open from the start of
// its build, so that a rename or a flipped link cannot change which files its
// names lead to. Immutable once published.
struct TPublishedList {
  std::string Text;
  // Invalid for a list set without a build: its names lead into the settings' folder.
  TFileDescriptor Folder;
  // Counts the lists published from 1; 0 for the header-less list before any.
  uint64_t Serial = 0;
  // The bytes of the listed files as the build found them.
  uint64_t FileBytes = 0;
  // The small files whose bytes the digest cache keeps as this list's build
  // digested them, by list name; each stands for its file while the file in
  // Folder keeps the stamp it had then and the cache keeps the bytes.
  TKeptFiles Kept;
  // When the files its build could not trust yet will have settled (see
  // TScanReport); the epoch when it trusted all.
  std::chrono::system_clock::time_point SettledBy{};
  // Whether a build made it from a folder that existed: the header-less list
  // before any build, and a candidate's while its folder has never been there,
  // are for nobody.
  bool FromFolder() const { return Folder.Valid(); }
};

// Raised by a build that finds no folder at the release's path (removed, or not
// made yet): nothing is published, the list in force stays. An empty folder that
// exists is an empty release; a missing one is never taken for it.
class TFolderMissing : public std::runtime_error {
 public:
  explicit TFolderMissing(const std::string& folder)
      : std::runtime_error("the folder " + folder + " is missing") {}
};

// What the window or daemon hands over before each start. Host text (UTF-8).
struct TServiceSettings {
  std::string AppVersion;   // four decimal numbers joined by "."
  std::string ReleasePath;  // the release folder
  int32_t UpgradeType = utSmartFile;
  friend bool operator==(const TServiceSettings&, const TServiceSettings&) = default;
};

// A rebuild of the folder watch that published nothing, for the front end to report.
struct TBuildFailure {
  TRelease Release = TRelease::Current;
  std::string Folder;
  bool FolderMissing = false;  // else the build failed for Text
  std::string Text;
};

// One finished build of the file list, for the front end to report.
struct TBuildReport {
  TRelease Release = TRelease::Current;
  bool ByWatch = false;  // a rebuild of the folder watch, not a front end's build
  size_t Files = 0;
  int64_t Bytes = 0;
  std::chrono::steady_clock::duration Elapsed{};
  std::vector<std::string> SkippedNames;
};

class TReleaseList final : public TFileListOwner {
 public:
  using TBuiltHandler = std::function<void(const TBuildReport&)>;
  using TFailedHandler = std::function<void(const TBuildFailure&)>;

  // `onBuilt` is called after each published build, `onFailed` after each
  // rebuild of the watch that failed or found no folder, on the thread that
  // built; the owner sets them before the first build and leaves them alone
  // after. `release` is the release whose lists these are, for the activity and
  // the reports.
  TReleaseList(TServiceActivity& activity, const TBuiltHandler& onBuilt,
               const TFailedHandler& onFailed, TRelease release = TRelease::Current);

  // Builds the list from the settings handed over and publishes it, unless the
  // generation moved on meanwhile; raises otherwise (TScanAbandoned once `stop`
  // is requested or the generation moves on), and the previous list stays.
  void Build(const std::stop_token& stop, TScanProgress* progress, TBuildReport* report,
             bool byWatch);
  // The watch's rebuilds. A folder that is missing deals with the changes seen
  // (true): nothing is published, and its return is a change of its own.
  bool BuildFileList(std::stop_token stop) override;
  // Whether the list in force was built while some of its files had just
  // changed, and they have settled since: one more build reads them again, now
  // that their digests and bytes can be trusted, and mends a digest made
  // between two writes within one tick of the file system clock.
  bool SettleDue() const override;
  // Builds a list of `settings` without handing them over or publishing it: the
  // settings and list in force stay as they are until Install. Raises as Build
  // (TScanAbandoned once `stop` is requested).
  TPublishedList BuildUnpublished(const TServiceSettings& settings, TBuildReport* report,
                                  const std::stop_token& stop = {});
  // Hands `settings` over and publishes `list` at once, as one step: no build
  // or connection sees the one without the other. Advances the generation.
  void Install(TServiceSettings settings, TPublishedList list);
  // Hands `settings` over, whose folder is missing, with the header-less list
  // that is for nobody: the watch's first build from the folder replaces it.
  void InstallMissing(TServiceSettings settings);
  // Whether the last build found no folder, and nothing was published since.
  bool FolderMissing() const { return Missing.load(std::memory_order_acquire); }

  // Stops a build in progress and any that would publish what was handed over so far.
  void AdvanceGeneration();
  void SetFileList(std::string text);
  std::shared_ptr<const TPublishedList> CurrentList() const;

  TServiceSettings Settings() const;
  void SetSettings(TServiceSettings settings);

 private:
  struct TBuildSnapshot {
    TServiceSettings Settings;
    uint64_t Generation = 0;
    std::stop_token GenerationStop;
  };

  TBuildSnapshot Snapshot() const;
  TPublishedList Scan(const TServiceSettings& settings, const std::stop_token& stop,
                      TScanProgress* progress, TBuildReport& built);
  void Finished(TBuildReport built, TBuildReport* report);
  void PublishIfCurrent(TPublishedList list, uint64_t generation);
  void Publish(TPublishedList list);
  // Called holding SettingsLock through `settingsGuard`; returns without it.
  void EndGeneration(std::unique_lock<std::mutex>& settingsGuard);

  void Failed(const std::exception& error, bool byWatch);

  TServiceActivity& Activity;
  const TBuiltHandler& OnBuilt;
  const TFailedHandler& OnFailed;
  const TRelease Release;
  std::atomic<bool> Missing{false};  // set by a build, cleared by a publish

  mutable std::mutex ListLock;
  std::shared_ptr<const TPublishedList> Published;  // guarded by ListLock; never null
  uint64_t LastListSerial = 0;                      // guarded by ListLock

  mutable std::mutex SettingsLock;
  TServiceSettings SettingsFields;  // guarded by SettingsLock
  uint64_t Generation = 0;          // guarded by SettingsLock
  std::stop_source GenerationStop;  // guarded by SettingsLock; stops this generation's builds

  std::mutex BuildLock;      // held for a whole build
  TDigestCache DigestCache;  // used under BuildLock
};

}  // namespace zv
