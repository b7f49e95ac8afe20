/*
 * Opens a folder and skips its dot entries; IsOpen must hold before Next, whose result lasts only
 * until the following call.
 */
#include "fs/FolderStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace zv {

TFolderStream::TFolderStream(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Dir.reset(fdopendir(fd));
  // fdopendir owns the descriptor only on success, so a failure leaves it to be closed here.
  if (!Dir) close(fd);
}

const dirent* TFolderStream::Next() {
  for (;;) {
    const dirent* entry = readdir(Dir.get());
    if (entry == nullptr) return nullptr;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      return entry;
    }
  }
}

}  // namespace zv
