#pragma once

// One folder read entry by entry, "." and ".." left out, closed with the object.
// Used by one thread at a time.

#include <dirent.h>

#include <memory>
#include <string>

namespace zv {

class TFolderStream {
 public:
  explicit TFolderStream(const std::string& folder);

  bool IsOpen() const { return Dir != nullptr; }
  // The folder's own descriptor, for fstat and for fstatat of its entries.
  int Fd() const { return dirfd(Dir.get()); }
  // The next entry; null at the end, or at a failure part-way (what was read
  // before stays good).
  const dirent* Next();

 private:
  struct TCloser {
    void operator()(DIR* dir) const { closedir(dir); }
  };
  std::unique_ptr<DIR, TCloser> Dir;
};

}  // namespace zv
