/*
 * Turns filter kinds into inotify bits for a new watch, and an event's bits back into a yes or no
 * for the same filter, through shared bit groups that keep both directions in step.
 */
#include "fs/InotifyKinds.h"

#include <sys/inotify.h>

namespace zv {
namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kWriteEvents = IN_MODIFY | IN_CLOSE_WRITE;
constexpr TFileChangeFilters kWriteKinds = fnSize | fnLastWrite | fnCreation;
constexpr TFileChangeFilters kAttributeKinds = fnAttributes | fnSecurity;

}  // namespace

uint32_t InotifyWatchMask(TFileChangeFilters filter) {
  // Creations and arrivals are asked for whatever the filter, so IsCountedEvent must drop those it
  // leaves out.
  uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (filter & (fnFileName | fnDirName)) mask |= kNameEvents;
  if (filter & fnDirName) mask |= kSelfEvents;
  if (filter & kWriteKinds) mask |= kWriteEvents;
  if (filter & kAttributeKinds) mask |= IN_ATTRIB;
  if (filter & fnLastAccess) mask |= IN_ACCESS;
  return mask;
}

bool IsCountedEvent(uint32_t eventMask, TFileChangeFilters filter) {
  if (eventMask & IN_Q_OVERFLOW) return true;
  const bool aboutFolder = eventMask & IN_ISDIR;
  // With fnFileName alone, IN_CREATE | IN_ISDIR is tested against fnDirName and gives false; a
  // plain IN_CREATE gives true.
  if (eventMask & kNameEvents) return filter & (aboutFolder ? fnDirName : fnFileName);
  if (eventMask & kSelfEvents) return filter & fnDirName;
  if (eventMask & kWriteEvents) return filter & kWriteKinds;
  if (eventMask & IN_ATTRIB) return filter & kAttributeKinds;
  if (eventMask & IN_ACCESS) return filter & fnLastAccess;
  return false;
}

}  // namespace zv
