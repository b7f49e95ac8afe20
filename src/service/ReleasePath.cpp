#include "service/ReleasePath.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "protocol/WireName.h"

namespace zv {
namespace {

// Errors that mean "no such file here" rather than a fault.
bool IsNotFound(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG;
}

TFileDescriptor Checked(int fd, const char* what) {
  if (fd >= 0 || IsNotFound(errno)) return TFileDescriptor(fd);
  throw std::system_error(errno, std::generic_category(), what);
}

// The folder that holds the last level, entered level by level without links.
TFileDescriptor OpenParentFolder(int releaseFolder, const TWireName& wire) {
  TFileDescriptor folder =
      Checked(openat(releaseFolder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC), "open");
  for (size_t i = 0; folder.Valid() && i + 1 < wire.Levels.size(); ++i) {
    folder = Checked(
        openat(folder.Get(), wire.Levels[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
        "open");
  }
  return folder;
}

// Opens for reading the regular file that `entry` (an O_PATH descriptor) refers
// to. Going through /proc reopens that very file, so nothing swapped in under
// the name meanwhile is opened instead.
TFileDescriptor ReopenForReading(int folder, const std::string& name, int entry) {
  const std::string self = "/proc/self/fd/" + std::to_string(entry);
  TFileDescriptor file(open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.Valid()) return file;
  if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "open");
  // No /proc here: open by name, never blocking on whatever may have been put there.
  file =
      Checked(openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), "open");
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
  const TWireName wire = WireNameLevels(nameCp936);
  if (!wire.Refusal.empty()) return TFileDescriptor();
  const TFileDescriptor folder = OpenParentFolder(releaseFolder, wire);
  if (!folder.Valid()) return TFileDescriptor();
  const std::string& name = wire.Levels.back();
  const TFileDescriptor entry =
      Checked(openat(folder.Get(), name.c_str(), O_PATH | O_CLOEXEC), "open");
  if (!entry.Valid()) return TFileDescriptor();
  if (fstat(entry.Get(), &facts) != 0)
    throw std::system_error(errno, std::generic_category(), "fstat");
  if (!S_ISREG(facts.st_mode)) return TFileDescriptor();
  return ReopenForReading(folder.Get(), name, entry.Get());
}

}  // namespace zv
