#include "digest/MD5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "fs/FileDescriptor.h"

namespace zv {
namespace {

// Large enough that the system call costs vanish next to the hashing.
constexpr size_t kReadBufferSize = size_t{256} * 1024;
// Read-ahead advice pays for itself only on files of several reads.
constexpr off_t kLargeFile = off_t{1024} * 1024;

}  // namespace

std::optional<TOpenedContent> OpenContent(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
  TOpenedContent content{
      TFileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY))};
  if (!content.File.Valid()) return std::nullopt;
  if (fstat(content.File.Get(), &content.Stat) != 0 || !S_ISREG(content.Stat.st_mode)) {
    return std::nullopt;
  }
  if (content.Stat.st_size > kLargeFile) {
    posix_fadvise(content.File.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return content;
}

TContentDigest DigestOpenedContent(const TOpenedContent& content,
                                   std::chrono::system_clock::time_point began,
                                   const std::stop_token& stop, const TContentKeeper* keeper) {
  thread_local std::vector<char> buffer(kReadBufferSize);
  const TFileStamp opened = StampOf(content.Stat);
  const bool keep = keeper && keeper->Wants(opened, began);
  std::string kept;
  if (keep) kept.reserve(static_cast<size_t>(opened.Size));
  TMd5Stream md5;
  for (int64_t remaining = content.Stat.st_size; remaining > 0;) {
    if (stop.stop_requested()) return {.Began = began};
    const ssize_t got = read(content.File.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {.Began = began};  // a failed read, or the file shrank under us
    remaining -= got;
    const std::string_view piece(buffer.data(), static_cast<size_t>(got));
    md5.Update(piece);
    if (keep) kept += piece;
  }
  TContentDigest result{md5.FinishHex(), opened, began};
  // A file that grew while it was read is digested past its size, and one
  // written meanwhile has another stamp now: the keeper keeps neither.
  if (keep)
    result.Content = keeper->Keep(content.File.Get(), opened, result.Digest, std::move(kept));
  return result;
}

TContentDigest DigestFileContent(const std::string& path, const std::stop_token& stop,
                                 const TContentKeeper* keeper) {
  const auto began = std::chrono::system_clock::now();
  const std::optional<TOpenedContent> content = OpenContent(path);
  return content ? DigestOpenedContent(*content, began, stop, keeper)
                 : TContentDigest{.Began = began};
}

std::string MD5File(const std::string& path) { return DigestFileContent(path).Digest; }

std::string MD5Text(std::string_view bytes) {
  TMd5Stream md5;
  md5.Update(bytes);
  return md5.FinishHex();
}

}  // namespace zv
