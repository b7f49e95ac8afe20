#pragma once

// The release scan: every file below the release folder as one entry line of
// the file list.
//
// The walk runs on the caller's thread; digests run on worker threads that the
// scan starts and joins before it returns. Scans share nothing but the optional
// digest cache, which guards itself, so two may overlap.

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/DigestCache.h"
#include "platform/FolderSource.h"

namespace zv {

// One file of the list, as the scan formats it.
struct TZVFileObject {
  std::string FileName;  // host path: the folder's path, "/", the entry's name
  int32_t Size = 0;      // low 32 bits of the size
  int32_t Attr = 0;      // attribute word, -1 when it could not be read
  std::string MD5;       // digest text, empty when none could be made
};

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
};

// How far a scan has come, for a window to show while it runs: files found by
// the walk so far, and files whose entry is complete. Written by the scan's
// threads, read by anyone.
struct TScanProgress {
  std::atomic<size_t> Found{0};
  std::atomic<size_t> Done{0};
};

struct TScanOptions {
  const TFolderSource* Source = nullptr;  // null: the host's folders
  TDigestCache* Cache = nullptr;          // null: every file is read
  unsigned Threads = 0;                   // walk and digest threads; 0: one per processor
  TScanReport* Report = nullptr;          // null: no report
  std::stop_token Stop;                   // once requested, the scan is abandoned
  TScanProgress* Progress = nullptr;      // null: nobody watches
};

// Raised by a scan whose stop was requested: it ends at the next folder or file.
class TScanAbandoned : public std::runtime_error {
 public:
  TScanAbandoned() : std::runtime_error("scan abandoned") {}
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

// Turns TCP keep-alive on: the first probe after 15 s of silence, then one every
// 3 s, 10 unanswered probes break the connection. Failures are ignored: the
// connection is served all the same.
void SetKeepAlive(int socket);

}  // namespace zv
