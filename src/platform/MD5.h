#pragma once

// MD5 digests (RFC 1321) of file content, as 32 lower-case hexadecimal digits.
//
// Thread-safe: every call has its own context and buffer.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/FileAttributes.h"

namespace zv {

struct TContentDigest {
  std::string Digest;               // empty when no digest could be made
  std::optional<TFileStamp> Stamp;  // of the file as it was opened
};

// Reads a regular file whole. Anything else (a folder, FIFO, device, a missing or
// unreadable file) gives the empty digest and is never read, so it cannot block.
// A file that shrinks while it is read gives the empty digest too; one that grows
// is digested up to the first read that reaches the size it had when opened.
// Once `stop` is requested the read ends with the empty digest.
TContentDigest DigestFileContent(const std::string& path, const std::stop_token& stop = {});

std::string MD5File(const std::string& path);

std::string MD5Text(std::string_view bytes);

}  // namespace zv
