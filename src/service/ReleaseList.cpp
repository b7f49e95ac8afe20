#include "service/ReleaseList.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "protocol/FileListText.h"

namespace zv {
namespace {

// The release folder as it is when a build begins: a link is followed, and the
// folder stays the same whatever is renamed or flipped while the list is in use.
// Raises TFolderMissing when nothing, or no folder, is there: a folder removed
// and made again must not publish an empty release meanwhile.
TFileDescriptor OpenReleaseFolder(const std::string& releasePath) {
  TFileDescriptor folder(open(releasePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid() && (errno == ENOENT || errno == ENOTDIR)) throw TFolderMissing(releasePath);
  return folder;
}

// The path a scan walks to list exactly the held folder: its descriptor's entry
// in /proc, or the settings' path where /proc cannot be had.
std::string ScanRootOf(const TFileDescriptor& folder, const std::string& releasePath) {
  if (!folder.Valid()) return releasePath;
  std::string held = "/proc/self/fd/" + std::to_string(folder.Get());
  return access(held.c_str(), X_OK) == 0 ? held : releasePath;
}

// Lines of the list after its header line.
uint64_t ListEntryCount(std::string_view text) {
  const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return lines == 0 ? 0 : lines - 1;
}

}  // namespace

TReleaseList::TReleaseList(TServiceActivity& activity, const TBuiltHandler& onBuilt,
                           const TFailedHandler& onFailed, TRelease release)
    : Activity(activity),
      OnBuilt(onBuilt),
      OnFailed(onFailed),
      Release(release),
      Published(std::make_shared<const TPublishedList>()) {}

void TReleaseList::Build(const std::stop_token& stop, TScanProgress* progress, TBuildReport* report,
                         bool byWatch) {
  std::lock_guard building(BuildLock);
  const TBuildSnapshot snapshot = Snapshot();
  // The scan stops when its caller asks, and when the generation moves on.
  std::stop_source scanStop;
  const auto requestScanStop = [&scanStop] { scanStop.request_stop(); };
  const std::stop_callback callerStop(stop, requestScanStop);
  const std::stop_callback generationStop(snapshot.GenerationStop, requestScanStop);
  TBuildReport built;
  built.ByWatch = byWatch;
  try {
    PublishIfCurrent(Scan(snapshot.Settings, scanStop.get_token(), progress, built),
                     snapshot.Generation);
  } catch (const TScanAbandoned&) {
    throw;
  } catch (const std::exception& error) {
    Failed(error, byWatch);
    throw;
  }
  Finished(std::move(built), report);
}

void TReleaseList::Failed(const std::exception& error, bool byWatch) {
  const bool missing = dynamic_cast<const TFolderMissing*>(&error) != nullptr;
  if (missing) {
    Missing.store(true, std::memory_order_release);
  } else {
    Activity.NoteBuildFailed();
  }
  if (byWatch && OnFailed) {
    OnFailed({.Release = Release,
              .Folder = Settings().ReleasePath,
              .FolderMissing = missing,
              .Text = error.what()});
  }
}

bool TReleaseList::BuildFileList(std::stop_token stop) {
  try {
    Build(stop, nullptr, nullptr, true);
  } catch (const TFolderMissing&) {
    // Reported by Build; the folder's return is a change the watch counts.
  }
  return true;
}

bool TReleaseList::SettleDue() const {
  const std::shared_ptr<const TPublishedList> list = CurrentList();
  return list->SettledBy != std::chrono::system_clock::time_point() &&
         list->SettledBy <= std::chrono::system_clock::now();
}

TPublishedList TReleaseList::BuildUnpublished(const TServiceSettings& settings,
                                              TBuildReport* report, const std::stop_token& stop) {
  std::lock_guard building(BuildLock);
  TBuildReport built;
  TPublishedList list = Scan(settings, stop, nullptr, built);
  Activity.NoteBuild(built.Elapsed);
  if (report) *report = std::move(built);
  return list;
}

TPublishedList TReleaseList::Scan(const TServiceSettings& settings, const std::stop_token& stop,
                                  TScanProgress* progress, TBuildReport& built) {
  const auto started = std::chrono::steady_clock::now();
  built.Release = Release;
  TPublishedList list{{}, OpenReleaseFolder(settings.ReleasePath)};
  const std::string root = ScanRootOf(list.Folder, settings.ReleasePath);
  TScanReport scan;
  std::vector<std::string> lines{FileListHeaderLine(settings.UpgradeType, settings.AppVersion)};
  ScanReleaseFolder(root, root, lines,
                    {.Cache = &DigestCache,
                     .Report = &scan,
                     .Stop = stop,
                     .Progress = progress,
                     .Kept = &list.Kept});
  list.Text = JoinFileListLines(lines);
  built.Files = scan.Files;
  built.Bytes = scan.Bytes;
  list.FileBytes = static_cast<uint64_t>(scan.Bytes);
  list.SettledBy = scan.SettledBy;
  built.Elapsed = std::chrono::steady_clock::now() - started;
  built.SkippedNames = std::move(scan.SkippedNames);
  return list;
}

void TReleaseList::Finished(TBuildReport built, TBuildReport* report) {
  Activity.NoteBuild(built.Elapsed);
  if (OnBuilt) OnBuilt(built);
  if (report) *report = std::move(built);
}

void TReleaseList::Install(TServiceSettings settings, TPublishedList list) {
  std::unique_lock guard(SettingsLock);
  SettingsFields = std::move(settings);
  Publish(std::move(list));
  EndGeneration(guard);
}

void TReleaseList::InstallMissing(TServiceSettings settings) {
  std::unique_lock guard(SettingsLock);
  SettingsFields = std::move(settings);
  Publish(TPublishedList());
  Missing.store(true, std::memory_order_release);
  EndGeneration(guard);
}

TReleaseList::TBuildSnapshot TReleaseList::Snapshot() const {
  std::lock_guard guard(SettingsLock);
  return {SettingsFields, Generation, GenerationStop.get_token()};
}

void TReleaseList::PublishIfCurrent(TPublishedList list, uint64_t generation) {
  std::lock_guard guard(SettingsLock);
  if (generation != Generation) throw TScanAbandoned();
  Publish(std::move(list));
}

void TReleaseList::AdvanceGeneration() {
  std::unique_lock guard(SettingsLock);
  EndGeneration(guard);
}

void TReleaseList::EndGeneration(std::unique_lock<std::mutex>& settingsGuard) {
  ++Generation;
  std::stop_source ended = std::exchange(GenerationStop, std::stop_source());
  // Outside the lock: the stop callbacks of the builds run here, on this thread.
  settingsGuard.unlock();
  ended.request_stop();
}

void TReleaseList::SetFileList(std::string text) {
  Publish(TPublishedList{std::move(text), TFileDescriptor()});
}

void TReleaseList::Publish(TPublishedList list) {
  const uint64_t entries = ListEntryCount(list.Text);
  const uint64_t bytes = list.Text.size();
  const uint64_t fileBytes = list.FileBytes;
  uint64_t serial = 0;
  {
    std::lock_guard guard(ListLock);
    list.Serial = serial = ++LastListSerial;
    std::shared_ptr<const TPublishedList> published =
        std::make_shared<const TPublishedList>(std::move(list));
    Published.swap(published);
    Missing.store(false, std::memory_order_release);
    // `published` now holds the old list, freed here unless a reply still sends
    // it or a connection still serves from its folder.
  }
  Activity.NotePublished(Release, serial,
                         {.Entries = entries, .ListBytes = bytes, .FileBytes = fileBytes});
}

std::shared_ptr<const TPublishedList> TReleaseList::CurrentList() const {
  std::lock_guard guard(ListLock);
  return Published;
}

TServiceSettings TReleaseList::Settings() const {
  std::lock_guard guard(SettingsLock);
  return SettingsFields;
}

void TReleaseList::SetSettings(TServiceSettings settings) {
  std::unique_lock guard(SettingsLock);
  SettingsFields = std::move(settings);
  EndGeneration(guard);
}

}  // namespace zv
