#pragma once

// MD5 digests (RFC 1321) of file content, as 32 lower-case hexadecimal digits.
//
// Thread-safe: every call has its own context and buffer; a TMd5Stream belongs
// to one thread at a time.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "digest/HashStream.h"
#include "digest/KeptContent.h"
#include "fs/FileAttributes.h"
#include "fs/FileDescriptor.h"

namespace zv {

struct TContentDigest {
  std::string Digest;               // empty when no digest could be made
  std::optional<TFileStamp> Stamp;  // of the file as it was opened
  // Wall clock just before the file was opened: whether the file was already old
  // then decides whether its digest may be trusted later.
  std::chrono::system_clock::time_point Began;
  // The bytes digested, when a keeper kept them: all of the file, as it was read,
  // under Stamp.
  TKeptBytes Content;
};

// A regular file opened for its digest, with what fstat said of it then.
struct TOpenedContent {
  TFileDescriptor File;
  struct stat Stat {};
};

// Anything but a regular file (a folder, FIFO, device, a missing or unreadable
// file) gives nothing and is never read, so it cannot block.
std::optional<TOpenedContent> OpenContent(const std::string& path);

// Digests a file opened at `began` with OpenSSL, by DigestFileContent's rules below.
TContentDigest DigestOpenedContent(const TOpenedContent& content,
                                   std::chrono::system_clock::time_point began,
                                   const std::stop_token& stop,
                                   const TContentKeeper* keeper = nullptr);

// Reads a regular file whole. Anything else (a folder, FIFO, device, a missing or
// unreadable file) gives the empty digest and is never read, so it cannot block.
// A file that shrinks while it is read gives the empty digest too; one that grows
// is digested up to the first read that reaches the size it had when opened.
// Once `stop` is requested the read ends with the empty digest. With a keeper,
// the bytes of a file it wants and keeps are in the result.
TContentDigest DigestFileContent(const std::string& path, const std::stop_token& stop = {},
                                 const TContentKeeper* keeper = nullptr);

std::string MD5File(const std::string& path);

std::string MD5Text(std::string_view bytes);

}  // namespace zv
