#pragma once

// A folder whose file times tick by whole seconds, as on many network shares and
// older file systems: a small ext2 image with 128-byte inodes, mounted on a
// fresh temporary folder through a loop device and unmounted when the object
// goes. Two writes within one second leave a file the same times, so a test can
// show what a server makes of a stamp that did not change. Mounting needs root
// and a loop device (and mkfs.ext2): Mounted() says whether it worked.

#include <string>
#include <string_view>

#include "support/TempFolder.h"

namespace zv::test {

class TCoarseClockFolder {
 public:
  TCoarseClockFolder();
  ~TCoarseClockFolder();
  TCoarseClockFolder(const TCoarseClockFolder&) = delete;
  TCoarseClockFolder& operator=(const TCoarseClockFolder&) = delete;

  bool Mounted() const { return IsMounted; }
  std::string operator/(std::string_view relative) const { return Folder / relative; }

 private:
  TTempFolder Work;    // holds the image and the mount point
  TTempFolder Folder;  // the mount point
  bool IsMounted = false;
};

}  // namespace zv::test
