#include "client/FileList.h"

#include "fs/FileAttributes.h"

namespace zv {

std::string WhyNotFetchable(const TListEntry& entry) {
  if (entry.Attr == -1) return "the server could not read it";
  if ((entry.Attr & faDirectory) != 0) return "a folder or a link to one";
  if (entry.Digest.empty()) return "the server has no digest of it";
  return {};
}

}  // namespace zv
