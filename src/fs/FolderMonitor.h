#pragma once

// A folder change monitor: turns bursts of changes below a folder into single
// change events.
//
// The first raw notification opens a window of DelayTime ms; when it closes,
// OnChange is called once, however many changes came meanwhile. A notification
// carries nothing: no path, no kind, no count.
//
// Threads: the settings, SetActive and the destructor are called from one
// controlling thread. Each activation has a watcher thread of its own, on which
// OnChange is called. Deactivation only signals that thread and never waits for
// it, so it cannot lock up against a delivery in progress; a window already open
// still closes and calls OnChange. Destruction drops open windows and never waits
// for a watcher thread either, which may sit in a call on a hung file system: it
// waits only for a delivery of OnChange already running, so that none runs once
// it has returned. OnChange must therefore return promptly, without touching the
// file system, and must not call SetActive or destroy the monitor.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace zv {

// The kinds of change a monitor may report.
enum TFileChangeFilter : uint32_t {
  fnFileName = 0x001,    // a file created, deleted or renamed
  fnDirName = 0x002,     // a folder created, deleted or renamed
  fnAttributes = 0x004,  // attributes or permissions changed
  fnSize = 0x008,        // content written
  fnLastWrite = 0x010,   // content written
  fnLastAccess = 0x020,  // content read
  fnCreation = 0x040,    // content written
  fnSecurity = 0x100,    // permissions or owner changed
};
using TFileChangeFilters = uint32_t;

class TFolderMonitor {
 public:
  virtual ~TFolderMonitor() = default;

  std::string FolderName;
  bool MonitorSubtree = true;
  TFileChangeFilters Filter = fnFileName | fnDirName | fnSize | fnLastWrite;
  uint32_t DelayTime = 200;  // ms; 0 calls OnChange for every raw notification
  std::function<void()> OnChange;

  // Activation watches FolderName with the settings above. A FolderName that
  // names no folder yet, in a folder that exists, is watched for its appearance:
  // the folder made there later counts as a change, and its tree is watched from
  // then on. One whose parent folder is missing too leaves the monitor inactive
  // without an error. When the
  // system refuses to watch the folder (its watch limit is reached, say), raises
  // "System Error.  Code: %d." with the code, CR LF and the system's text, and
  // stays inactive. Setting the value it already has does nothing.
  virtual void SetActive(bool active) = 0;
  virtual bool Active() const = 0;
};

// The monitor of this host (inotify on every folder of the tree).
std::unique_ptr<TFolderMonitor> MakeFolderMonitor();
using TFolderMonitorFactory = std::function<std::unique_ptr<TFolderMonitor>()>;

// For a refusal with system error `code`: which setting of the host raises the
// limit that caused it, or empty when no limit did.
std::string WatchLimitHint(int code);

// A refusal by the system: "System Error.  Code: %d." with the code, then CR LF
// and the system's text for the code.
class TSystemError : public std::runtime_error {
 public:
  explicit TSystemError(int code);
  int ErrorCode() const { return Code; }

 private:
  int Code;
};

}  // namespace zv
