#pragma once

// A file system of a few pages (tmpfs) mounted on a fresh temporary folder, for
// tests of what happens when a disk is full; unmounted when the object goes.
// Mounting needs root (CAP_SYS_ADMIN): Mounted() says whether it worked.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/TempFolder.h"

namespace zv::test {

class TSmallFileSystem {
 public:
  explicit TSmallFileSystem(size_t bytes);
  ~TSmallFileSystem();
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

  bool Mounted() const { return IsMounted; }
  std::string operator/(std::string_view relative) const { return Folder / relative; }

  // Fills the free space but `leave` bytes with a file of its own.
  void Fill(size_t leave) const;
  // Gives the space Fill took back.
  void Free() const;

 private:
  TTempFolder Folder;
  bool IsMounted = false;
};

}  // namespace zv::test
