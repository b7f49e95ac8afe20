#include "fs/FolderSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zv {
namespace {

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

TEntryFacts ReadFacts(int dirFd, const char* name) {
  struct stat linkStat {};
  if (fstatat(dirFd, name, &linkStat, AT_SYMLINK_NOFOLLOW) != 0) {
    TEntryFacts unreadable;
    unreadable.Attr = -1;
    return unreadable;
  }
  if (!S_ISLNK(linkStat.st_mode)) return DescribeEntry(name, linkStat, nullptr);
  struct stat targetStat {};
  const bool resolved = fstatat(dirFd, name, &targetStat, 0) == 0;
  return DescribeEntry(name, linkStat, resolved ? &targetStat : nullptr);
}

}  // namespace

std::optional<std::vector<TFolderEntry>> THostFolderSource::List(const std::string& folder) const {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  TDirHandle dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return std::nullopt;
  }
  std::vector<TFolderEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;  // the end, or a failure part-way: keep what was read
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    entries.push_back(TFolderEntry{name, ReadFacts(fd, name)});
  }
  return entries;
}

}  // namespace zv
