#include "service/ReleasePath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "protocol/WireName.h"

namespace zv {
namespace {

// Errors that mean "no such file here" rather than a fault. EXDEV: a path that
// would leave the folder it is resolved beneath.
bool IsNotFound(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ||
         error == EXDEV;
}

TFileDescriptor Checked(int fd, const char* what) {
  if (fd >= 0 || IsNotFound(errno)) return TFileDescriptor(fd);
  throw std::system_error(errno, std::generic_category(), what);
}

// Opens `path` below `folder` as an O_PATH descriptor in one call, following no
// link on the way (the last level included) and never leaving `folder`. -1 with
// errno ENOSYS where the kernel lacks openat2, or EPERM where a sandbox forbids
// it, or EAGAIN where a rename raced with the lookup: the caller then goes level
// by level.
int OpenBeneathWithoutLinks(int folder, const std::string& path, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how));
}

bool MustGoLevelByLevel(int error) { return error == ENOSYS || error == EPERM || error == EAGAIN; }

// The folders above the last level joined into one relative path.
std::string FolderPath(const TWireName& wire) {
  std::string path;
  for (size_t i = 0; i + 1 < wire.Levels.size(); ++i) {
    if (i > 0) path += '/';
    path += wire.Levels[i];
  }
  return path;
}

// The folder that holds the last level of a name of two or more levels, entered
// without links: in one call where the kernel allows, else level by level.
TFileDescriptor OpenParentFolder(int releaseFolder, const TWireName& wire) {
  const int fd = OpenBeneathWithoutLinks(releaseFolder, FolderPath(wire), O_DIRECTORY);
  if (fd >= 0 || !MustGoLevelByLevel(errno)) return Checked(fd, "open");
  int parent = releaseFolder;
  TFileDescriptor folder;
  for (size_t i = 0; i + 1 < wire.Levels.size(); ++i) {
    folder = Checked(
        openat(parent, wire.Levels[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
        "open");
    if (!folder.Valid()) break;
    parent = folder.Get();
  }
  return folder;
}

// An O_PATH descriptor of the last level, a link there followed. A name without
// links, the common case, takes one call whatever its depth.
TFileDescriptor OpenEntry(int releaseFolder, const TWireName& wire) {
  const std::string& name = wire.Levels.back();
  if (wire.Levels.size() == 1) {
    return Checked(openat(releaseFolder, name.c_str(), O_PATH | O_CLOEXEC), "open");
  }
  const int fd = OpenBeneathWithoutLinks(releaseFolder, FolderPath(wire) + '/' + name, 0);
  if (fd >= 0) return TFileDescriptor(fd);
  // ELOOP may be a link at the last level, which is followed; the rest as the
  // folders' own lookup decides.
  if (errno != ELOOP && !MustGoLevelByLevel(errno)) return Checked(fd, "open");
  const TFileDescriptor folder = OpenParentFolder(releaseFolder, wire);
  if (!folder.Valid()) return TFileDescriptor();
  return Checked(openat(folder.Get(), name.c_str(), O_PATH | O_CLOEXEC), "open");
}

// Opens for reading the regular file that `entry` (an O_PATH descriptor) refers
// to. Going through /proc reopens that very file, so nothing swapped in under
// the name meanwhile is opened instead.
TFileDescriptor ReopenForReading(int releaseFolder, std::string_view nameCp936, int entry) {
  const std::string self = "/proc/self/fd/" + std::to_string(entry);
  TFileDescriptor file(open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.Valid()) return file;
  if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "open");
  // No /proc here: open the name again, never blocking on whatever may have been
  // put there, and keep it only if it is still a regular file. The name was
  // accepted by FindReleaseFile, so its levels are there.
  const TWireName wire = WireNameLevels(nameCp936);
  const std::string& name = wire.Levels.back();
  TFileDescriptor parent;
  if (wire.Levels.size() > 1) {
    parent = OpenParentFolder(releaseFolder, wire);
    if (!parent.Valid()) return TFileDescriptor();
  }
  file = Checked(openat(parent.Valid() ? parent.Get() : releaseFolder, name.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK),
                 "open");
  struct stat facts {};
  if (file.Valid() && (fstat(file.Get(), &facts) != 0 || !S_ISREG(facts.st_mode))) {
    return TFileDescriptor();
  }
  return file;
}

}  // namespace

TFileDescriptor OpenReleaseFile(const std::string& releasePath, std::string_view nameCp936,
                                struct stat& facts) {
  const TFileDescriptor root =
      Checked(open(releasePath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), "open");
  if (!root.Valid()) return TFileDescriptor();
  return OpenReleaseFile(root.Get(), nameCp936, facts);
}

TFileDescriptor OpenReleaseFile(int releaseFolder, std::string_view nameCp936, struct stat& facts) {
  const TFileDescriptor found = FindReleaseFile(releaseFolder, nameCp936, facts);
  if (!found.Valid()) return TFileDescriptor();
  return OpenFoundFile(releaseFolder, nameCp936, found);
}

TFileDescriptor FindReleaseFile(int releaseFolder, std::string_view nameCp936, struct stat& facts) {
  const TWireName wire = WireNameLevels(nameCp936);
  if (!wire.Refusal.empty()) return TFileDescriptor();
  TFileDescriptor entry = OpenEntry(releaseFolder, wire);
  if (!entry.Valid()) return TFileDescriptor();
  if (fstat(entry.Get(), &facts) != 0)
    throw std::system_error(errno, std::generic_category(), "fstat");
  if (!S_ISREG(facts.st_mode)) return TFileDescriptor();
  return entry;
}

TFileDescriptor OpenFoundFile(int releaseFolder, std::string_view nameCp936,
                              const TFileDescriptor& found) {
  return ReopenForReading(releaseFolder, nameCp936, found.Get());
}

}  // namespace zv
