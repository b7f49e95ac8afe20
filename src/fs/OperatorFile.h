#pragma once

// Files an operator names by a path (a settings file, say): opened without
// blocking and checked for what they are before a byte is read, so that a FIFO,
// a device or a file without end named by mistake can neither hang nor bloat
// the process. Stateless; any thread.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "fs/FileDescriptor.h"

namespace zv {

// What a file of `mode` is, in words: "a regular file", "a folder", "a FIFO",
// "a character device", "a block device", "a socket".
std::string FileKindText(mode_t mode);

// The bytes of the regular file at `path`, at most `limit` of them; nullopt when
// nothing is there. Raises std::runtime_error saying what is wrong, without the
// path (the caller names it): "is a FIFO, not a regular file", "is larger than
// 1048576 bytes", "cannot be read: Permission denied".
std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit);

// A non-blocking descriptor to append lines to the file at `path`: a regular
// file (made with `mode` when missing), a FIFO or a character device. A FIFO is
// opened for reading too, so that neither the open nor a write waits for a
// reader: what nobody reads fills the pipe, and then a write fails with EAGAIN.
// Raises std::system_error naming the path when it cannot be opened, and
// std::runtime_error when it is anything else ("PATH is a folder, ...").
TFileDescriptor OpenForAppending(const std::string& path, mode_t mode);

// The open of OpenForAppending once it has looked at `path`: `seenFifo` is what
// the look found. The name may hold something else by now (a FIFO replaced by a
// regular file, say); whatever it holds, every write appends.
TFileDescriptor OpenForAppendingSeen(const std::string& path, mode_t mode, bool seenFifo);

}  // namespace zv
