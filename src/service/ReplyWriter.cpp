#include "service/ReplyWriter.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "fs/FileAttributes.h"
#include "protocol/UpdateProtocol.h"

namespace zv {
namespace {

// Larger pieces measured faster on loopback (1 GiB: ~2.1 GB/s with 32 KiB pieces,
// ~3 GB/s with 1 MiB). After each piece the connection yields its thread, so one
// fast download holds the others back by one piece at most.
constexpr size_t kSendfilePiece = size_t{1} << 20;

[[noreturn]] void FileChanged() { throw std::runtime_error("the file changed while it was sent"); }

TFileStamp CurrentStamp(int fd) {
  struct stat facts {};
  if (fstat(fd, &facts) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  return StampOf(facts);
}

// Reads up to `size` bytes from the start of the file; fewer when it ends first.
std::string ReadUpTo(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t read = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  bytes.resize(got);
  return bytes;
}

// The whole content of a small file as it stood at one moment: a file that
// changed while it was read is read once more, as it is then.
std::string ReadSteadily(int fd, TFileStamp stamp) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string content = ReadUpTo(fd, static_cast<size_t>(stamp.Size));
    const TFileStamp after = CurrentStamp(fd);
    if (after == stamp && content.size() == static_cast<size_t>(stamp.Size)) return content;
    if (after.Size > static_cast<int64_t>(kFileChunkSize)) break;
    stamp = after;
  }
  FileChanged();
}

// The bytes of `head` and then `body` from `from` on, `length` of them at most.
std::array<asio::const_buffer, 2> Window(asio::const_buffer head, asio::const_buffer body,
                                         size_t from, size_t length) {
  const size_t inHead = std::min(from, head.size());
  const asio::const_buffer headPart = asio::buffer(head + inHead, length);
  const asio::const_buffer bodyPart =
      asio::buffer(body + (from - inHead), length - headPart.size());
  return {headPart, bodyPart};
}

// The header and the body, in one write when no rate is in force, else in the
// pieces the budgets let go; the first piece always holds the header whole.
asio::awaitable<void> WriteReply(TTcpConnection& connection, asio::const_buffer head,
                                 asio::const_buffer body, TReplyPace& pace) {
  if (!pace.Active()) {
    co_await connection.Write(head, body);
    co_return;
  }
  const size_t total = head.size() + body.size();
  for (size_t done = 0; done < total;) {
    const size_t piece = co_await pace.Next(connection, total - done);
    const auto window = Window(head, body, done, piece);
    co_await connection.Write(window[0], window[1]);
    done += piece;
  }
}

// A small file goes out with its header in one write.
asio::awaitable<void> SendSmallFile(TTcpConnection& connection, int fd, TFileStamp stamp,
                                    TReplyPace& pace) {
  const std::string body = ReadSteadily(fd, stamp);
  const auto header = ReplyHeader(rspFileData, static_cast<uint32_t>(body.size()));
  co_await WriteReply(connection, asio::buffer(header), asio::buffer(body), pace);
}

// MSG_MORE holds the header back until the body follows it.
asio::awaitable<void> SendHeaderAhead(TTcpConnection& connection, uint8_t replyCode,
                                      uint32_t bodyLength) {
  const auto header = ReplyHeader(replyCode, bodyLength);
  const int socket = connection.Socket().native_handle();
  for (size_t sent = 0; sent < header.size();) {
    const ssize_t put =
        send(socket, header.data() + sent, header.size() - sent, MSG_MORE | MSG_NOSIGNAL);
    if (put >= 0) {
      sent += static_cast<size_t>(put);
      connection.CountSent(static_cast<size_t>(put));
    } else if (errno == EAGAIN) {
      co_await connection.WaitWritable();
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "send");
    }
  }
}

// A large file goes from the page cache to the socket with sendfile, never through
// this process's memory, one piece per turn of the connection. The last piece
// leaves only while the file is still the one that was opened, so a client never
// gets a whole reply whose bytes a writer changed meanwhile: it gets a broken one.
// Under a rate, each piece is no larger than the budgets let go; the header
// counts in the first.
asio::awaitable<void> SendLargeFile(TTcpConnection& connection, int fd, TFileStamp stamp,
                                    TReplyPace& pace) {
  const int64_t size = stamp.Size;
  const auto wanted = [size](off_t offset) {
    return static_cast<size_t>(std::min<int64_t>(size - offset, kSendfilePiece));
  };
  size_t allowed = pace.Active() ? co_await pace.Next(connection, kReplyHeaderSize + wanted(0)) : 0;
  co_await SendHeaderAhead(connection, rspFileData, static_cast<uint32_t>(size));
  allowed -= std::min(allowed, kReplyHeaderSize);
  const int socket = connection.Socket().native_handle();
  for (off_t offset = 0; offset < size;) {
    if (pace.Active() && allowed == 0) allowed = co_await pace.Next(connection, wanted(offset));
    const size_t piece = pace.Active() ? std::min(allowed, wanted(offset)) : wanted(offset);
    if (offset + static_cast<off_t>(piece) == size && CurrentStamp(fd) != stamp) FileChanged();
    // Reading ahead while this piece goes keeps a cold file from holding the
    // loop thread on the disk for long.
    posix_fadvise(fd, offset + static_cast<off_t>(piece), kSendfilePiece, POSIX_FADV_WILLNEED);
    const ssize_t sent = sendfile(socket, fd, &offset, piece);
    if (sent > 0) {
      connection.CountSent(static_cast<size_t>(sent));
      allowed -= std::min(allowed, static_cast<size_t>(sent));
      co_await connection.Yield();
    } else if (sent == 0) {
      FileChanged();  // it ended before its announced length
    } else if (errno == EAGAIN) {
      co_await connection.WaitWritable();
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "sendfile");
    }
  }
}

}  // namespace

asio::awaitable<void> SendReply(TTcpConnection& connection, uint8_t replyCode,
                                std::string_view body, TReplyPace& pace) {
  const auto header = ReplyHeader(replyCode, static_cast<uint32_t>(body.size()));
  co_await WriteReply(connection, asio::buffer(header), asio::buffer(body), pace);
}

asio::awaitable<void> SendFileReply(TTcpConnection& connection, int fd, const struct stat& opened,
                                    TReplyPace& pace) {
  const TFileStamp stamp = StampOf(opened);
  if (stamp.Size <= static_cast<int64_t>(kFileChunkSize)) {
    co_await SendSmallFile(connection, fd, stamp, pace);
  } else {
    co_await SendLargeFile(connection, fd, stamp, pace);
  }
}

}  // namespace zv
