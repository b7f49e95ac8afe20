#pragma once

// Files an operator names by a path (a settings file, say): opened without
// blocking and checked for what they are before a byte is read, so that a FIFO,
// a device or a file without end named by mistake can neither hang nor bloat
// the process. Stateless; any thread.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace zv {

// What a file of `mode` is, in words: "a regular file", "a folder", "a FIFO",
// "a character device", "a block device", "a socket".
std::string FileKindText(mode_t mode);

// The bytes of the regular file at `path`, at most `limit` of them; nullopt when
// nothing is there. Raises std::runtime_error saying what is wrong, without the
// path (the caller names it): "is a FIFO, not a regular file", "is larger than
// 1048576 bytes", "cannot be read: Permission denied".
std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit);

}  // namespace zv
