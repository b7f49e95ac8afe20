#include "service/ReplyWriter.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "service/UpdateProtocol.h"

namespace zv {
namespace {

// Reads the next piece of the file; a file that ends before `wanted` is a failure.
size_t ReadChunk(int fd, char* buffer, size_t wanted) {
  for (;;) {
    const ssize_t got = read(fd, buffer, wanted);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) throw std::runtime_error("file ended before its announced length");
    throw std::system_error(errno, std::generic_category(), "read");
  }
}

}  // namespace

asio::awaitable<void> SendReply(TTcpConnection& connection, uint8_t replyCode,
                                std::string_view body) {
  const auto header = ReplyHeader(replyCode, static_cast<uint32_t>(body.size()));
  const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(body)};
  co_await asio::async_write(connection.Socket(), frame, asio::use_awaitable);
}

asio::awaitable<void> SendFileReplyBySendfile(TTcpConnection& connection, int fd, int64_t size) {
  const auto header = ReplyHeader(rspFileData, static_cast<uint32_t>(size));
  auto& socket = connection.Socket();
  co_await socket.async_send(asio::buffer(header), size > 0 ? MSG_MORE : 0, asio::use_awaitable);
  off_t offset = 0;
  while (offset < size) {
    const ssize_t sent = sendfile(socket.native_handle(), fd, &offset,
                                  static_cast<size_t>(std::min<int64_t>(size - offset, 1 << 20)));
    if (sent > 0) continue;
    if (sent == 0) throw std::runtime_error("file ended before its announced length");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "sendfile");
    co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
  }
}

asio::awaitable<void> SendFileReply(TTcpConnection& connection, int fd, int64_t size) {
  if (getenv("ZV_SENDFILE")) {
    co_await SendFileReplyBySendfile(connection, fd, size);
    co_return;
  }
  const auto header = ReplyHeader(rspFileData, static_cast<uint32_t>(size));
  const auto buffer = std::make_unique<char[]>(kFileChunkSize);
  size_t chunk = 0;
  if (size > 0) chunk = ReadChunk(fd, buffer.get(), std::min<int64_t>(size, kFileChunkSize));
  const std::array<asio::const_buffer, 2> first{asio::buffer(header),
                                                asio::buffer(buffer.get(), chunk)};
  co_await asio::async_write(connection.Socket(), first, asio::use_awaitable);
  for (int64_t left = size - static_cast<int64_t>(chunk); left > 0;
       left -= static_cast<int64_t>(chunk)) {
    chunk = ReadChunk(fd, buffer.get(), std::min<int64_t>(left, kFileChunkSize));
    co_await asio::async_write(connection.Socket(), asio::buffer(buffer.get(), chunk),
                               asio::use_awaitable);
  }
}

}  // namespace zv
