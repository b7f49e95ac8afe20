#pragma once

// Writing reply frames to a connection.
//
// The 5 header bytes always leave in the same write as the start of the body, so
// that Nagle's algorithm and delayed acknowledgements cannot hold a reply back.
// Every byte, header included, leaves as the reply's pace allows (see
// traffic/TrafficControl.h); with no rate in force it is not asked.
// Called on the connection's strand.

#include <sys/stat.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string_view>

#include "net/TcpServer.h"
#include "traffic/TrafficControl.h"

namespace zv {

// At most this much of a file is in memory per connection: files up to this size
// are read and sent with their header in one write, larger ones go with sendfile.
inline constexpr size_t kFileChunkSize = size_t{32} * 1024;

asio::awaitable<void> SendReply(TTcpConnection& connection, uint8_t replyCode,
                                std::string_view body, TReplyPace& pace);

// Sends the open regular file `fd`, whose facts at opening are `opened`, as reply
// code rspFileData. Raises when the connection fails, or when the file changes
// before its last bytes leave (a small file read whole is read once more first);
// the client then has a part of the reply, and the caller closes the connection.
asio::awaitable<void> SendFileReply(TTcpConnection& connection, int fd, const struct stat& opened,
                                    TReplyPace& pace);

}  // namespace zv
