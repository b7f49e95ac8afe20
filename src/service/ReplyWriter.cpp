#include "service/ReplyWriter.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <memory>
#include <system_error>

#include "protocol/UpdateProtocol.h"

namespace zv {
namespace {

// Larger pieces measured faster on loopback (1 GiB: ~2.1 GB/s with 32 KiB pieces,
// ~3 GB/s with 1 MiB); a call never blocks, so a piece costs others no waiting.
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
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header),
                                                asio::buffer(body.get(), size)};
  co_await asio::async_write(connection.Socket(), frame, asio::use_awaitable);
}

// A large file goes from the page cache to the socket with sendfile, never through
// this process's memory. MSG_MORE holds the header back until the body follows.
asio::awaitable<void> SendLargeFile(TTcpConnection& connection, int fd, int64_t size) {
  auto& socket = connection.Socket();
  const auto header = ReplyHeader(rspFileData, static_cast<uint32_t>(size));
  for (size_t sent = 0; sent < header.size();) {
    sent += co_await socket.async_send(asio::buffer(header.data() + sent, header.size() - sent),
                                       MSG_MORE, asio::use_awaitable);
  }
  for (off_t offset = 0; offset < size;) {
    const auto piece = static_cast<size_t>(std::min<int64_t>(size - offset, kSendfilePiece));
    const ssize_t sent = sendfile(socket.native_handle(), fd, &offset, piece);
    if (sent > 0) continue;
    if (sent == 0) FileEndedEarly();
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "sendfile");
    co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> SendReply(TTcpConnection& connection, uint8_t replyCode,
                                std::string_view body) {
  const auto header = ReplyHeader(replyCode, static_cast<uint32_t>(body.size()));
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body)};
  co_await asio::async_write(connection.Socket(), frame, asio::use_awaitable);
}

asio::awaitable<void> SendFileReply(TTcpConnection& connection, int fd, int64_t size) {
  if (size <= static_cast<int64_t>(kFileChunkSize)) {
    co_await SendSmallFile(connection, fd, static_cast<size_t>(size));
  } else {
    co_await SendLargeFile(connection, fd, size);
  }
}

}  // namespace zv
