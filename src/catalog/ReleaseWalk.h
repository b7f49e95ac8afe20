#pragma once

// The walk of the release folder: which entries the list holds, in list order.
//
// Subtrees near the root are walked on worker threads, each folder by one thread;
// the results are joined in list order when all are done, so the outcome does not
// depend on the number of threads. Workers are started and joined within the call.

#include <atomic>
#include <stop_token>
#include <string>
#include <vector>

#include "catalog/ScanTypes.h"
#include "fs/FileAttributes.h"
#include "fs/FolderSource.h"

namespace zv {

struct TListedFile {
  TZVFileObject Record;  // MD5 still empty
  bool HasContent = false;
  TFileStamp Stamp;
};

struct TWalkResult {
  std::vector<TListedFile> Files;
  std::vector<std::string> SkippedNames;  // host paths below root that no client can name
};

// Raises TScanAbandoned once `stop` is requested.
// `found` (may be null) counts the files as folders are listed.
TWalkResult WalkRelease(const std::string& root, const std::string& folder,
                        const TFolderSource& source, unsigned threads, std::stop_token stop,
                        std::atomic<size_t>* found = nullptr);

}  // namespace zv
