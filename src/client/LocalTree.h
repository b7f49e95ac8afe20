#pragma once

// The local copy of a release: the folder that sync writes into and verify reads.
//
// Entries are reached level by level from the root, and a level that is not a
// real folder (a link to one included) stops the way, so no link inside the
// copy can lead a read or a write elsewhere. Holds only the root's path and
// changes nothing of itself, so any thread may use it; no lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

enum class TLocalState {
  Missing,  // nothing at the entry's place
  Same,     // a file of the listed size and digest
  Differs,  // anything else: other content, a link, a folder, a file where a folder belongs
};

class TLocalTree {
 public:
  explicit TLocalTree(std::filesystem::path root) : Root(std::move(root)) {}

  const std::filesystem::path& RootPath() const { return Root; }

  // How the local file at `levels` compares with a list entry's size (low 32 bits)
  // and digest.
  TLocalState Compare(const std::vector<std::string>& levels, int32_t size,
                      std::string_view digest) const;

  // Compare without the content: Missing, Differs, or Same for a file of the listed
  // size whose digest then decides, with its path in `file`. Lets a caller digest
  // many files together.
  TLocalState CompareShape(const std::vector<std::string>& levels, int32_t size,
                           std::filesystem::path& file) const;

  // The folder that holds the file at `levels`, made level by level where
  // missing. Raises std::runtime_error when a level is there but not a folder.
  std::filesystem::path MakeFolderFor(const std::vector<std::string>& levels) const;

  // Every entry below the root that is not a folder (files, links, others), as
  // paths relative to the root with "/" between levels, in no special order.
  // Links are not followed.
  std::vector<std::string> NonFolders() const;
  // Every folder below the root, relative, deepest first. Links are not followed.
  std::vector<std::string> FoldersDeepestFirst() const;

 private:
  std::filesystem::path Root;
};

}  // namespace zv
