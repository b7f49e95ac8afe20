#pragma once

// A client of the update protocol on one long-lived connection.
//
// Requests may be sent ahead of their replies (pipelined); the replies come back
// in request order, and each Receive call takes the reply of the oldest request
// still open. Every wait for the server is bounded by the limits' time-outs, and
// nothing the server announces makes the client reserve more than the limits
// allow. Owns its socket and receive buffer; used by one thread at a time, so it
// takes no lock. A TClientError leaves the client unusable.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/ClientSocket.h"
#include "client/FileList.h"
#include "client/ServerAddress.h"
#include "protocol/UpdateProtocol.h"

namespace zv {

struct TClientLimits {
  std::chrono::milliseconds ConnectTimeout{10000};
  // The longest silence while a reply is due.
  std::chrono::milliseconds ReadTimeout{30000};
  // The largest list a server may announce; larger ones are refused unread.
  uint32_t MaxListBytes = uint32_t{256} << 20;
};

// The answer to a file request.
struct TFileReply {
  bool Found = false;
  uint32_t Size = 0;      // body bytes handed to the sink, when Found
  std::string ErrorText;  // the server's "no such file" text in UTF-8, when not Found
};

// Receives a file's body piece by piece, in order.
using TBodySink = std::function<void(std::string_view bytes)>;

class TUpdateClient {
 public:
  // Connects; raises TConnectionError.
  TUpdateClient(const TServerAddress& server, const TClientLimits& limits = {});

  void RequestFileList();
  // `nameCp936` as the list spells it. Raises std::invalid_argument for a name no
  // request can carry (empty, or longer than a request may be).
  void RequestFile(std::string_view nameCp936);
  // Requests sent whose replies have not been received.
  size_t Outstanding() const { return Pending.size(); }

  // The list bytes as received. The oldest open request must be the list's.
  std::string ReceiveFileList();
  // The oldest open request must be a file's. `onStart` learns the announced
  // length of a data reply before its body goes to `sink`. When `sink` raises,
  // the rest of the body is still read, so the connection stays in step, and then
  // the exception goes on to the caller.
  TFileReply ReceiveFile(const TBodySink& sink,
                         const std::function<void(uint32_t length)>& onStart = {});

  // One request, one reply.
  std::string FetchFileListText();
  TFileList FetchFileList() { return ParseFileList(FetchFileListText()); }

  const std::string& PeerText() const { return Socket.PeerText(); }

 private:
  struct TPendingRequest {
    uint8_t Command;
    std::string Name;  // CP936, for file requests
  };

  // Where a read stands, for the message when the server fails it.
  struct TReadPlace {
    const std::string& What;  // what the reply answers, for people
    bool InBody = false;
    uint32_t Got = 0;
    uint32_t Length = 0;
  };

  TPendingRequest TakePending(uint8_t command);
  TReplyHeader ReceiveHeader(const std::string& what);
  void ReceiveBody(uint32_t length, const std::string& what,
                   const std::function<void(std::string_view)>& take);
  std::string_view NextBytes(size_t most, const TReadPlace& place);
  [[noreturn]] void FailRead(const TReadPlace& place, bool closed) const;

  TClientSocket Socket;
  TClientLimits Limits;
  std::deque<TPendingRequest> Pending;
  std::vector<char> Buffer;  // received bytes [BufferStart, BufferEnd) not yet taken
  size_t BufferStart = 0;
  size_t BufferEnd = 0;
};

}  // namespace zv
