/*
 * Builds the image and mounts it by running three programs in turn, each started only if the one
 * before ended with exit code 0 within its time limit.
 */
#include "support/CoarseClockFolder.h"

#include <sys/mount.h>

#include <chrono>

#include "support/ChildProcess.h"

namespace zv::test {
namespace {

using namespace std::chrono_literals;

bool Runs(const std::vector<std::string>& argv) {
  TChildProcess program(argv);
  return program.Wait(30s) == 0;
}

}  // namespace

TCoarseClockFolder::TCoarseClockFolder() {
  const std::string image = Work / "coarse.img";
  IsMounted =
      Runs({"/usr/bin/truncate", "-s", "16M", image}) &&
      Runs({"/usr/sbin/mkfs.ext2", "-q", "-F", "-I", "128", "-E", "root_owner=0:0", image}) &&
      Runs({"/usr/bin/mount", "-o", "loop", image, Folder.Path().string()});
}

TCoarseClockFolder::~TCoarseClockFolder() {
  // MNT_DETACH takes the mount away even while files in it are open; the temporary folders are
  // removed after this.
  if (IsMounted) umount2(Folder.Path().c_str(), MNT_DETACH);
}

}  // namespace zv::test
