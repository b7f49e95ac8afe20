/*
 * Fetches the server's file list over a loopback connection of its own and turns the list into
 * ready-made requests with the size and digest expected of each reply. The fetch runs in strict
 * order: request out, fixed-size header in, then as many body bytes as the header announces.
 * ListedFiles works on that body alone and needs no connection.
 */
#include "ListedFiles.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <stdexcept>

#include "BenchErrno.h"
#include "protocol/FileListText.h"
#include "protocol/UpdateProtocol.h"
#include "support/Loopback.h"

namespace zv::bench {
namespace {

constexpr time_t kListWaitSeconds = 60;

// recv may hand over fewer bytes than asked for, so the loop collects until `size` is reached. A
// signal only repeats the call, while an expired receive timeout raises like any other error. A
// size of 0 returns without reading.
void ReceiveExactly(int socket, char* data, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t read = recv(socket, data + got, size - got, 0);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) ThrowErrno("receive the list");
    if (read == 0) throw std::runtime_error("the server closed before the list was whole");
    got += static_cast<size_t>(read);
  }
}

}  // namespace

std::string FetchFileList(uint16_t port) {
  const TFileDescriptor socket = zv::ConnectLoopback(port, {.NoDelay = true});
  // Bounded: a server that never answers must not hold a run for ever.
  const timeval limit{.tv_sec = kListWaitSeconds, .tv_usec = 0};
  setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string frame = zv::FileListRequestFrame();
  if (send(socket.Get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    ThrowErrno("send the list request");
  }
  std::array<char, zv::kReplyHeaderSize> header{};
  ReceiveExactly(socket.Get(), header.data(), header.size());
  const zv::TReplyHeader reply = zv::ParseReplyHeader({header.data(), header.size()});
  if (reply.Code != zv::rspFileList) throw std::runtime_error("the list request got no list");
  std::string body(reply.Length, '\0');
  ReceiveExactly(socket.Get(), body.data(), body.size());
  return body;
}

std::vector<TListedFile> ListedFiles(std::string_view listBody) {
  std::vector<TListedFile> files;
  for (const zv::TListEntry& entry : zv::ParseFileList(listBody).Entries) {
    // A negative size must not reach the cast below, which would turn -1 into 4294967295.
    if (entry.Size < 0) continue;
    files.push_back({zv::FileRequestFrame(entry.NameCp936), static_cast<uint32_t>(entry.Size),
                     entry.Digest, entry.Path});
  }
  return files;
}

}  // namespace zv::bench
