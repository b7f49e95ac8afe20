/*
 * Lists one folder by pairing each name from a TFolderStream with facts read through that stream's
 * descriptor, so a folder renamed meanwhile is still read consistently.
 */
#include "fs/FolderSource.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fs/FolderStream.h"

namespace zv {
namespace {

TEntryFacts ReadFacts(int dirFd, const char* name) {
  struct stat linkStat {};
  if (fstatat(dirFd, name, &linkStat, AT_SYMLINK_NOFOLLOW) != 0) {
    TEntryFacts unreadable;
    unreadable.Attr = -1;
    return unreadable;
  }
  if (!S_ISLNK(linkStat.st_mode)) return DescribeEntry(name, linkStat, nullptr);
  struct stat targetStat {};
  // Flags of 0 follow the link. A dangling link fails here yet keeps its own facts with a null
  // target; only a failed first look gives -1.
  const bool resolved = fstatat(dirFd, name, &targetStat, 0) == 0;
  return DescribeEntry(name, linkStat, resolved ? &targetStat : nullptr);
}

}  // namespace

std::optional<std::vector<TFolderEntry>> THostFolderSource::List(const std::string& folder) const {
  TFolderStream stream(folder);
  if (!stream.IsOpen()) return std::nullopt;
  std::vector<TFolderEntry> entries;
  // To the end, or to a failure part-way: what was read is kept.
  while (const dirent* entry = stream.Next()) {
    entries.push_back(TFolderEntry{entry->d_name, ReadFacts(stream.Fd(), entry->d_name)});
  }
  return entries;
}

}  // namespace zv
