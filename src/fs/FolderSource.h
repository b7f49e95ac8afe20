#pragma once

// The folder listing that the release scan walks.
//
// A narrow interface so that a test can feed the scan entries that no Linux
// folder yields; THostFolderSource is the real one. Implementations are
// stateless and may be called from any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/FileAttributes.h"

namespace zv {

struct TFolderEntry {
  std::string Name;  // as the host spells it, never "." or ".."
  TEntryFacts Facts;
};

class TFolderSource {
 public:
  virtual ~TFolderSource() = default;

  // The entries of `folder` in no particular order; nullopt when the folder cannot
  // be listed at all. A listing that fails part-way returns what it had read.
  virtual std::optional<std::vector<TFolderEntry>> List(const std::string& folder) const = 0;
};

// Lists with readdir and reads each entry with fstatat relative to the open folder.
// An entry whose facts cannot be read (it vanished, or the folder is readable but
// not searchable) has the attribute word -1.
class THostFolderSource final : public TFolderSource {
 public:
  std::optional<std::vector<TFolderEntry>> List(const std::string& folder) const override;
};

}  // namespace zv
