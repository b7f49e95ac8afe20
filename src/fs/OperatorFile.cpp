#include "fs/OperatorFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace zv {
namespace {

[[noreturn]] void CannotRead(int error) {
  throw std::runtime_error("cannot be read: " + std::string(std::strerror(error)));
}

bool IsFifo(const std::string& path) {
  struct stat facts {};
  return stat(path.c_str(), &facts) == 0 && S_ISFIFO(facts.st_mode);
}

}  // namespace

std::string FileKindText(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

std::optional<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one.
  const TFileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.Valid()) {
    if (errno == ENOENT) return std::nullopt;
    CannotRead(errno);
  }
  struct stat facts {};
  if (fstat(file.Get(), &facts) != 0) CannotRead(errno);
  if (!S_ISREG(facts.st_mode)) {
    throw std::runtime_error("is " + FileKindText(facts.st_mode) + ", not a regular file");
  }
  const auto tooLarge = [limit] {
    throw std::runtime_error("is larger than " + std::to_string(limit) + " bytes");
  };
  if (static_cast<uint64_t>(facts.st_size) > limit) tooLarge();
  std::string bytes;
  bytes.reserve(static_cast<size_t>(facts.st_size));
  char chunk[16384];
  for (;;) {
    const ssize_t read = ::read(file.Get(), chunk, sizeof chunk);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) CannotRead(errno);
    if (read == 0) break;
    // It may have grown since fstat.
    if (bytes.size() + static_cast<size_t>(read) > limit) tooLarge();
    bytes.append(chunk, static_cast<size_t>(read));
  }
  return bytes;
}

TFileDescriptor OpenForAppending(const std::string& path, mode_t mode) {
  return OpenForAppendingSeen(path, mode, IsFifo(path));
}

TFileDescriptor OpenForAppendingSeen(const std::string& path, mode_t mode, bool seenFifo) {
  // O_APPEND either way: a FIFO replaced by a regular file since the look is
  // appended to, never written over from its start.
  constexpr int kFlags = O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Opened write-only, a FIFO without a reader fails with ENXIO. The kind is
  // checked again below: the name may have changed between the two looks.
  TFileDescriptor file(seenFifo ? open(path.c_str(), O_RDWR | kFlags)
                                : open(path.c_str(), O_WRONLY | O_CREAT | kFlags, mode));
  if (!file.Valid()) throw std::system_error(errno, std::generic_category(), path);
  struct stat facts {};
  if (fstat(file.Get(), &facts) != 0) throw std::system_error(errno, std::generic_category(), path);
  if (!S_ISREG(facts.st_mode) && !S_ISFIFO(facts.st_mode) && !S_ISCHR(facts.st_mode)) {
    throw std::runtime_error(path + " is " + FileKindText(facts.st_mode) +
                             ", not a file lines can be appended to");
  }
  return file;
}

}  // namespace zv
