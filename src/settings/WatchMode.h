#pragma once

// How the folder watch learns of changes: events of the host (inotify), polling
// of the tree's metadata (for network file systems, whose writes from other
// machines raise no events), or whichever fits the release folder's file system.
// A setting (WatchMode) before it is the watch's: it lives with the settings.

namespace zv {

enum class TWatchMode { Auto, Events, Poll };

}  // namespace zv
