#include "service/ReplyWriter.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "protocol/UpdateProtocol.h"

namespace zv {
namespace {

// Larger pieces measured faster on loopback (1 GiB: ~2.1 GB/s with 32 KiB pieces,
// ~3 GB/s with 1 MiB). After each piece the connection yields its thread, so one
// fast download holds the others back by one piece at most.
constexpr size_t kSendfilePiece = size_t{1} << 20;

[[noreturn]] void FileEndedEarly() {
  throw std::runtime_error("file ended before its announced length");
}

// Reads exactly `size` bytes from the start of the file.
void ReadWhole(int fd, char* buffer, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t read = pread(fd, buffer + got, size - got, static_cast<off_t>(got));
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (read == 0) FileEndedEarly();
    got += static_cast<size_t>(read);
  }
}

// A small file goes out with its header in one write.
asio::awaitable<void> SendSmallFile(TTcpConnection& connection, int fd, size_t size) {
  const auto header = ReplyHeader(rspFileData, static_cast<uint32_t>(size));
  const auto body = std::make_unique<char[]>(size > 0 ? size : 1);
  ReadWhole(fd, body.get(), size);
  co_await connection.Write(asio::buffer(header), asio::buffer(body.get(), size));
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
    } else if (errno == EAGAIN) {
      co_await connection.WaitWritable();
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "send");
    }
  }
}

// A large file goes from the page cache to the socket with sendfile, never through
// this process's memory, one piece per turn of the connection.
asio::awaitable<void> SendLargeFile(TTcpConnection& connection, int fd, int64_t size) {
  co_await SendHeaderAhead(connection, rspFileData, static_cast<uint32_t>(size));
  const int socket = connection.Socket().native_handle();
  for (off_t offset = 0; offset < size;) {
    const auto piece = static_cast<size_t>(std::min<int64_t>(size - offset, kSendfilePiece));
    // Reading ahead while this piece goes keeps a cold file from holding the
    // loop thread on the disk for long.
    posix_fadvise(fd, offset + static_cast<off_t>(piece), kSendfilePiece, POSIX_FADV_WILLNEED);
    const ssize_t sent = sendfile(socket, fd, &offset, piece);
    if (sent > 0) {
      co_await connection.Yield();
    } else if (sent == 0) {
      FileEndedEarly();
    } else if (errno == EAGAIN) {
      co_await connection.WaitWritable();
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "sendfile");
    }
  }
}

}  // namespace

asio::awaitable<void> SendReply(TTcpConnection& connection, uint8_t replyCode,
                                std::string_view body) {
  const auto header = ReplyHeader(replyCode, static_cast<uint32_t>(body.size()));
  co_await connection.Write(asio::buffer(header), asio::buffer(body));
}

asio::awaitable<void> SendFileReply(TTcpConnection& connection, int fd, int64_t size) {
  if (size <= static_cast<int64_t>(kFileChunkSize)) {
    co_await SendSmallFile(connection, fd, static_cast<size_t>(size));
  } else {
    co_await SendLargeFile(connection, fd, size);
  }
}

}  // namespace zv
