#include "fs/FileIo.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zv {

void WriteAll(int fd, std::string_view bytes, std::string_view failure) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // Nothing written without an error would repeat for ever; it is reported as
    // an input/output error instead.
    if (written == 0) errno = EIO;
    if (written <= 0) throw std::system_error(errno, std::generic_category(), std::string(failure));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace zv
