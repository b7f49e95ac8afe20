#include "fs/FolderMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/FileDescriptor.h"
#include "fs/FolderStream.h"
#include "fs/InotifyKinds.h"

namespace zv {
namespace {

using Clock = std::chrono::steady_clock;

enum class TStopMode { Running, Stopping, Dropping };

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The subfolders of `folder` by name; links are not followed.
std::vector<std::string> SubfoldersOf(const std::string& folder) {
  std::vector<std::string> names;
  TFolderStream stream(folder);
  if (!stream.IsOpen()) return names;
  while (const dirent* entry = stream.Next()) {
    bool isFolder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder =
          fstatat(stream.Fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isFolder) names.emplace_back(entry->d_name);
  }
  return names;
}

// The folder that holds `path`, and the name `path` has in it.
std::pair<std::string, std::string> SplitParent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// One activation: an inotify instance over the tree and the thread that reads it.
// The entry that names the root in its parent folder is watched too, so that a
// folder renamed over the root, a link flipped to another folder, or the root
// removed and made again moves the watch to whatever the root's path names now.
// The settings are copied at activation. After construction the watcher thread
// runs it, owning it jointly with the monitor, and may outlive the monitor; Stop,
// Drop and Finished come from the controlling thread. Neither lock is ever held
// across a call that touches the watched file system (walking a folder, adding a
// watch by path): the watcher does those unlocked, so a stop never waits on a
// watcher stuck in a hung mount below the root.
class TWatchSession {
 public:
  explicit TWatchSession(const TFolderMonitor& settings)
      : Root(settings.FolderName),
        Subtree(settings.MonitorSubtree),
        Filter(settings.Filter),
        Delay(settings.DelayTime),
        Inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        Wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        OnChange(settings.OnChange) {
    if (!Inotify.Valid() || !Wake.Valid()) throw TSystemError(errno);
    // The entry first: a root made between the two is then seen either way.
    WatchRootEntry();
    if (IsFolder(Root)) AddTree(Root, true);
  }

  // Thread-safe. Lets an open window close and report, and reports the changes
  // already queued when it is called.
  void Stop() {
    {
      std::lock_guard guard(ReadLock);
      if (Mode.load() == TStopMode::Running && !Failed) QueuedAtStop = ChangeArrived();
      if (Mode.load() == TStopMode::Running) Mode.store(TStopMode::Stopping);
    }
    WakeUp();
  }

  // Thread-safe. Reports nothing more: once it returns, OnChange is not running
  // and is never called again. Waits only for a delivery in progress.
  void Drop() {
    Mode.store(TStopMode::Dropping);
    WakeUp();
    std::function<void()> dropped;
    std::lock_guard guard(DeliveryLock);
    dropped = std::exchange(OnChange, nullptr);
  }

  bool Finished() const { return Done; }

  void Run() {
    Clock::time_point windowEnd = kNoWindow;
    bool listening = true;
    for (;;) {
      const TStopMode mode = Mode.load();
      if (mode == TStopMode::Dropping) break;
      if (listening && (mode == TStopMode::Stopping || Failed)) {
        listening = false;
        if (TakeQueuedAtStop()) Notify(windowEnd);
      }
      if (!listening && windowEnd == kNoWindow) break;
      if (!Wait(listening, windowEnd)) break;
      if (listening && ChangeWhileRunning()) Notify(windowEnd);
      if (listening) WatchPending();
      if (windowEnd != kNoWindow && Clock::now() >= windowEnd) {
        windowEnd = kNoWindow;
        Deliver();
      }
    }
    Done = true;
  }

 private:
  static constexpr Clock::time_point kNoWindow = Clock::time_point::max();

  // A folder whose tree is to be watched; the root after it was swapped.
  struct TPendingWatch {
    std::string Folder;
    bool IsRoot = false;
  };

  void WakeUp() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(Wake.Get(), &one, sizeof one);
  }

  // Waits for the stop signal, an event (when listening) or the end of the window.
  bool Wait(bool listening, Clock::time_point windowEnd) {
    int timeout = -1;
    if (windowEnd != kNoWindow) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(windowEnd - Clock::now());
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{Wake.Get(), POLLIN, 0}, {listening ? Inotify.Get() : -1, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) return false;
    if (fds[0].revents & POLLIN) {
      uint64_t drained = 0;
      [[maybe_unused]] const ssize_t got = read(Wake.Get(), &drained, sizeof drained);
    }
    return true;
  }

  // A raw notification: opens the window, or reports at once without one.
  void Notify(Clock::time_point& windowEnd) {
    if (Delay.count() == 0) {
      Deliver();
    } else if (windowEnd == kNoWindow) {
      windowEnd = Clock::now() + Delay;
    }
  }

  void Deliver() {
    std::lock_guard guard(DeliveryLock);
    if (Mode.load() != TStopMode::Dropping && OnChange) OnChange();
  }

  bool ChangeWhileRunning() {
    std::lock_guard guard(ReadLock);
    return Mode.load() == TStopMode::Running && ChangeArrived();
  }

  bool TakeQueuedAtStop() {
    std::lock_guard guard(ReadLock);
    return std::exchange(QueuedAtStop, false);
  }

  // Reads every pending event; true when one of them is a counted change. A read
  // that fails ends the watching for good, silently, as the system's wait would.
  // Called with ReadLock held.
  bool ChangeArrived() {
    alignas(inotify_event) char buffer[64 * 1024];
    bool counted = false;
    for (;;) {
      const ssize_t got = read(Inotify.Get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        Failed = errno != EAGAIN;
        return counted;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        counted |= Consider(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  bool Consider(const inotify_event& event) {
    if (event.wd == ParentWatch && event.wd >= 0) return RootEntryChanged(event);
    if (event.mask & IN_IGNORED) {
      Folders.erase(event.wd);
      return false;
    }
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost, folders created meanwhile among them.
      Pending.push_back(TPendingWatch{Root});
    } else if (Subtree && (event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
      const auto parent = Folders.find(event.wd);
      if (parent != Folders.end())
        Pending.push_back(TPendingWatch{parent->second + "/" + event.name});
    }
    return IsCountedEvent(event.mask, Filter);
  }

  // Watches `folder` and, with Subtree, every folder below it. Watching a folder
  // again updates its path (it may have moved). The root, and any folder once the
  // system's watch limit is reached, raise; a folder this process may not read is
  // passed over: nothing in it can reach the list either.
  void AddTree(const std::string& folder, bool isRoot) {
    // A link is never entered below the root, but the root itself may be a link
    // to the release (/srv/release -> releases/v7): that one is followed.
    const uint32_t mask = InotifyWatchMask(Filter) & ~(isRoot ? IN_DONT_FOLLOW : 0u);
    const int wd = inotify_add_watch(Inotify.Get(), folder.c_str(), mask);
    if (wd < 0) {
      // A root gone again since it was seen: its entry's watch tells when it is back.
      if (isRoot && errno == ENOENT && ParentWatch >= 0) return;
      if (isRoot || errno == ENOSPC || errno == ENOMEM) throw TSystemError(errno);
      return;
    }
    {
      std::lock_guard guard(ReadLock);
      Folders[wd] = folder;
    }
    if (!Subtree) return;
    for (const std::string& name : SubfoldersOf(folder)) {
      std::string child = folder;
      child += '/';
      child += name;
      AddTree(child, false);
    }
  }

  // The parent's watch reports only what happens to the root's own entry. Failing
  // to watch it costs the noticing of a swapped root, not the tree's events.
  void WatchRootEntry() {
    const auto [parent, name] = SplitParent(Root);
    RootName = name;
    ParentWatch =
        inotify_add_watch(Inotify.Get(), parent.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
  }

  // The root's path names something else now, or nothing: the old tree is let
  // go, the new one (if any) is to be watched, and the swap counts as a change.
  bool RootEntryChanged(const inotify_event& event) {
    if (event.len == 0 || RootName != event.name) return false;
    for (const auto& [wd, folder] : Folders) inotify_rm_watch(Inotify.Get(), wd);
    Folders.clear();
    Pending.push_back(TPendingWatch{Root, true});
    return true;
  }

  // Watches the trees that events asked for, in their order, without ReadLock:
  // walking them may block on a hung mount. While running, a folder that cannot
  // be watched costs only its own events; the change that brought it is counted
  // all the same, and so is a swapped root that cannot be watched now.
  void WatchPending() {
    std::vector<TPendingWatch> pending;
    {
      std::lock_guard guard(ReadLock);
      pending.swap(Pending);
    }
    for (const TPendingWatch& watch : pending) {
      if (Mode.load() != TStopMode::Running) return;
      try {
        if (!watch.IsRoot) {
          AddTree(watch.Folder, false);
        } else if (IsFolder(watch.Folder)) {
          AddTree(watch.Folder, true);
        }
      } catch (const TSystemError&) {
      }
    }
  }

  const std::string Root;
  const bool Subtree;
  const TFileChangeFilters Filter;
  const std::chrono::milliseconds Delay;
  TFileDescriptor Inotify;
  TFileDescriptor Wake;
  // Serialises reading the queue between the watcher and Stop, so that a stop
  // takes exactly the changes made before it. Never held while OnChange runs.
  std::mutex ReadLock;
  std::unordered_map<int, std::string> Folders;  // guarded by ReadLock: watch to folder path
  std::vector<TPendingWatch> Pending;            // guarded by ReadLock: trees still to watch
  int ParentWatch = -1;                          // the root's parent folder, for its entry
  std::string RootName;                          // the root's name in its parent
  std::atomic<bool> Failed{false};               // written under ReadLock
  bool QueuedAtStop = false;                     // guarded by ReadLock
  std::atomic<TStopMode> Mode{TStopMode::Running};
  std::atomic<bool> Done{false};
  // Held around each call of OnChange and while the session is dropped, nowhere else.
  std::mutex DeliveryLock;
  std::function<void()> OnChange;  // guarded by DeliveryLock; empty once dropped
};

// Owns the current session and those of earlier activations still ending, each
// jointly with its watcher thread, which is detached: it may sit in a file-system
// call on a hung mount that never returns, so nothing ever waits for it. The
// settings, SetActive and the destructor run on the controlling thread, which
// alone touches Current and Sessions: no lock.
class TInotifyFolderMonitor final : public TFolderMonitor {
 public:
  ~TInotifyFolderMonitor() override {
    for (const auto& session : Sessions) session->Drop();
  }

  void SetActive(bool active) override {
    if (active == Active()) return;
    std::erase_if(Sessions, [](const auto& session) { return session->Finished(); });
    if (!active) {
      Current->Stop();
      Current.reset();
      return;
    }
    if (!IsFolder(FolderName) && !IsFolder(SplitParent(FolderName).first)) return;
    auto session = std::make_shared<TWatchSession>(*this);
    std::thread([session] { session->Run(); }).detach();
    Sessions.push_back(session);
    Current = std::move(session);
  }

  bool Active() const override { return Current != nullptr; }

 private:
  std::shared_ptr<TWatchSession> Current;
  std::vector<std::shared_ptr<TWatchSession>> Sessions;  // the current one and those ending
};

std::string SystemText(int code) {
  char text[256];
  return strerror_r(code, text, sizeof text);
}

}  // namespace

std::string WatchLimitHint(int code) {
  switch (code) {
    case ENOSPC:
      return "the inotify watch limit is reached; raise it with sysctl fs.inotify.max_user_watches";
    case EMFILE:
      return "the inotify instance limit is reached; raise it with sysctl "
             "fs.inotify.max_user_instances";
    default:
      return {};
  }
}

TSystemError::TSystemError(int code)
    : std::runtime_error("System Error.  Code: " + std::to_string(code) + ".\r\n" +
                         SystemText(code)),
      Code(code) {}

std::unique_ptr<TFolderMonitor> MakeFolderMonitor() {
  return std::make_unique<TInotifyFolderMonitor>();
}

}  // namespace zv
