#include "fs/MetadataSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace zv {
namespace {

struct TDirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

}  // namespace

std::optional<TMetadataListing> THostMetadataSource::List(const std::string& folder,
                                                          std::stop_token stop) const {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  TDirHandle dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return std::nullopt;
  }
  TMetadataListing listing{};
  if (fstat(fd, &listing.Facts) != 0) return std::nullopt;
  while (!stop.stop_requested()) {
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;  // the end, or a failure part-way: keep what was read
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat facts {};
    if (fstatat(fd, name, &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
    listing.Entries.push_back(TMetadataEntry{name, facts});
  }
  return listing;
}

}  // namespace zv
