/*
 * Mounts a size-limited tmpfs over a temporary folder and uses up its space with one filler file.
 * A failed mount raises nothing and is only recorded, so callers check Mounted() before they rely
 * on the limit.
 */
#include "support/SmallFileSystem.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "fs/FileDescriptor.h"

namespace zv::test {
namespace {

constexpr std::string_view kFillerName = "filler";

}  // namespace

TSmallFileSystem::TSmallFileSystem(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  IsMounted =
      mount("zv-test", Folder.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TSmallFileSystem::~TSmallFileSystem() {
  // Runs before Folder is destroyed, so the folder is removed after the mount is gone; MNT_DETACH
  // works even while files there are open.
  if (IsMounted) umount2(Folder.Path().c_str(), MNT_DETACH);
}

void TSmallFileSystem::Fill(size_t leave) const {
  struct statvfs facts {};
  if (statvfs(Folder.Path().c_str(), &facts) != 0) throw std::runtime_error("statvfs failed");
  const size_t free = static_cast<size_t>(facts.f_bavail) * facts.f_frsize;
  if (free <= leave) return;
  const TFileDescriptor filler(
      open((Folder / kFillerName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // With 16384 bytes free and `leave` 4096, the filler grows by 12288.
  const std::vector<char> bytes(free - leave, 'f');
  if (!filler.Valid() || write(filler.Get(), bytes.data(), bytes.size()) < 0) {
    throw std::runtime_error("the filler cannot be written");
  }
}

void TSmallFileSystem::Free() const { std::filesystem::remove(Folder / kFillerName); }

}  // namespace zv::test
