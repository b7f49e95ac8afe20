#pragma once

// Which inotify events stand for which kinds of change of a folder monitor.
// Pure functions; thread-safe.

#include <cstdint>

#include "fs/FolderMonitor.h"

namespace zv {

// What to ask inotify for on each watched folder: the kinds of `filter`, plus
// what the monitor needs to follow folders that arrive later.
uint32_t InotifyWatchMask(TFileChangeFilters filter);

// Whether an event with this mask is a change of a kind in `filter`. A queue
// overflow always is: changes were lost.
bool IsCountedEvent(uint32_t eventMask, TFileChangeFilters filter);

}  // namespace zv
