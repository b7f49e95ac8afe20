/*
 * Reads a folder's own facts and those of its entries through one open descriptor, ending early on
 * a stop request.
 */
#include "fs/MetadataSource.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fs/FolderStream.h"

namespace zv {

std::optional<TMetadataListing> THostMetadataSource::List(const std::string& folder,
                                                          std::stop_token stop) const {
  TFolderStream stream(folder);
  if (!stream.IsOpen()) return std::nullopt;
  TMetadataListing listing{};
  // Taken from the descriptor, not the path, so they describe the folder really listed; AddFolder
  // compares them with the entry's to notice a swap.
  if (fstat(stream.Fd(), &listing.Facts) != 0) return std::nullopt;
  while (!stop.stop_requested()) {
    const dirent* entry = stream.Next();
    if (entry == nullptr) break;  // the end, or a failure part-way: keep what was read
    struct stat facts {};
    if (fstatat(stream.Fd(), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) != 0) continue;
    listing.Entries.push_back(TMetadataEntry{entry->d_name, facts});
  }
  return listing;
}

}  // namespace zv
