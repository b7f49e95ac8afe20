#pragma once

// A folder monitor for file systems that report no change events: inotify sees
// nothing that another machine writes into an NFS or SMB share. Every period it
// walks the tree's metadata and reports a change when any entry's name, size,
// times, inode or kind differs from the pass before. The root's path is followed
// anew at every pass (a link at the root too), so a swapped release is seen
// like any other change; a missing root is a tree of its own, "nothing".
//
// Threads: the settings and SetActive are called from one controlling thread.
// Each activation has a poll thread of its own, on which OnChange is called.
// DelayTime is not used: the period is the window.
//
// A share that stops answering leaves its poll thread inside a system call that
// may never return, so neither deactivation nor destruction ever waits for that
// thread: they ask it to stop, make sure it never calls OnChange again, and let
// it go. It owns its activation (the root, the period, the source, the copy of
// OnChange) jointly with the monitor and touches nothing else, so it may outlive
// the monitor; once its listing returns it sees the stop and ends by itself. A
// later activation starts a fresh thread at once.
//
// Activation waits, for 2 s at most, for the poll thread's first walk, the one
// the next passes compare with: a change made once SetActive(true) has returned
// is then always reported, while a share that hangs holds the activation for
// those 2 s only.
//
// The one wait: deactivation waits for a delivery of OnChange already running,
// so that no OnChange runs once SetActive(false) or the destructor has returned.
// OnChange must therefore return promptly, without touching the file system or
// waiting for the controlling thread, and must not call SetActive or destroy the
// monitor itself. Counting the change and returning, as the folder watch does,
// is what it is for.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "fs/FolderMonitor.h"
#include "fs/MetadataSource.h"

namespace zv {

// `source` lists the tree at every pass; null lists the host's folders.
std::unique_ptr<TFolderMonitor> MakePollingFolderMonitor(
    std::chrono::milliseconds period, std::shared_ptr<const TMetadataSource> source = nullptr);

// A digest of the metadata of every entry below `root` (links not entered), read
// through `source`; equal for two passes over a tree in which nothing changed.
// The walk looks at `stop` before each entry and after each listing, and gives up
// with nullopt as soon as it is requested.
std::optional<uint64_t> TreeSignature(const std::string& root, const TMetadataSource& source,
                                      const std::stop_token& stop);

// The same over the host's folders, never stopped.
uint64_t TreeSignature(const std::string& root);

// Whether `folder` lives on a network file system (NFS, SMB/CIFS, Ceph, a FUSE
// mount such as sshfs), where changes made elsewhere raise no events here.
bool IsOnNetworkFileSystem(const std::string& folder);

}  // namespace zv
