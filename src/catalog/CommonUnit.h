#pragma once

// The release scan: every file below the release folder as one entry line of
// the file list.
//
// The walk runs on the caller's thread; digests run on worker threads that the
// scan starts and joins before it returns. Scans share nothing but the optional
// digest cache, which guards itself, so two may overlap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/DigestCache.h"
#include "catalog/ScanTypes.h"
#include "fs/FolderSource.h"

namespace zv {

// "%s|%d|%s|%d" in CP936: the path below `root` with "\" between levels, size,
// digest and attribute word. The path is cut by position, len(root) + 1 bytes,
// so a root that ends in "/" gives the same paths as one that does not.
std::string FileEntryLine(const TZVFileObject& record, const std::string& root);

// What a scan found, beyond the lines.
struct TScanReport {
  size_t Files = 0;   // entry lines
  int64_t Bytes = 0;  // content of the listed files, whole sizes
  // Host paths (below root) of entries that no client can name, left out of the list.
  std::vector<std::string> SkippedNames;
  // When the files digested but not trusted, for they had changed just before
  // (see SettledBefore), will all have settled; the epoch when there are none.
  // A build from then on can trust them, their kept bytes included.
  std::chrono::system_clock::time_point SettledBy{};
};

// How far a scan has come, for a window to show while it runs: files found by
// the walk so far, and files whose entry is complete. Written by the scan's
// threads, read by anyone.
struct TScanProgress {
  std::atomic<size_t> Found{0};
  std::atomic<size_t> Done{0};
};

// Files of up to this size are kept by a scan that keeps bytes: those that never
// wait for a transfer turn.
inline constexpr size_t kKeptFileLimit = size_t{64} * 1024;

struct TScanOptions {
  const TFolderSource* Source = nullptr;  // null: the host's folders
  TDigestCache* Cache = nullptr;          // null: every file is read
  unsigned Threads = 0;                   // walk and digest threads; 0: one per processor
  TScanReport* Report = nullptr;          // null: no report
  std::stop_token Stop;                   // once requested, the scan is abandoned
  TScanProgress* Progress = nullptr;      // null: nobody watches
  // With a cache: filled with the names of the small files whose bytes the cache
  // keeps as they were digested, within kKeptFileLimit and the cache's budget, the
  // smallest first; null, or no cache: none kept.
  TKeptFiles* Kept = nullptr;
};

// Appends an entry line for every file of `folder` and, depth first, of its
// subfolders, in the listing order: names compared byte by byte with ASCII
// letters folded to upper case, ties broken by the unfolded bytes.
// Entries whose whole attribute word is hidden (or 0) are passed over; a word that
// is exactly the directory bit is descended into; anything else is one entry,
// so a hidden folder or a link to a folder is listed once and never entered.
// A folder that cannot be listed adds nothing; failures on single files are
// listed as results (empty digest, attribute -1).
void ScanReleaseFolder(const std::string& root, const std::string& folder,
                       std::vector<std::string>& lines, const TScanOptions& options = {});

// Turns TCP keep-alive on (see SetTcpKeepAlive); the TCP server does this for
// every connection it accepts.
void SetKeepAlive(int socket);

}  // namespace zv
