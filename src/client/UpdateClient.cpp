/*
 * Sends requests and matches replies to them through Pending, a queue in sending order. A Receive
 * call takes the oldest request off the queue, reads the fixed-size header, checks its code and
 * length, and then reads exactly the announced body. Header and body bytes both come through
 * NextBytes, the one place that reads the socket. Replies follow each other without a gap, so each
 * must be consumed to its last byte before the next header can be read.
 */
#include "client/UpdateClient.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>

#include "client/ClientError.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

constexpr size_t kReceiveBufferSize = size_t{256} * 1024;
// An announced length is only a claim until the bytes arrive, so the list grows
// with what came rather than with what was promised.
constexpr size_t kListReserveLimit = size_t{1} << 20;

const std::string kListWhat = "the file list";

}  // namespace

TUpdateClient::TUpdateClient(const TServerAddress& server, const TClientLimits& limits)
    : Socket(server, limits.ConnectTimeout), Limits(limits), Buffer(kReceiveBufferSize) {}

void TUpdateClient::RequestFileList() {
  Socket.Queue(FileListRequestFrame());
  Pending.push_back(TPendingRequest{cmdGetFileList, {}});
}

void TUpdateClient::RequestFile(std::string_view nameCp936) {
  // Built before anything is queued, so a refused name raises here and leaves both the socket and
  // Pending as they were.
  const std::string frame = FileRequestFrame(nameCp936);
  Socket.Queue(frame);
  Pending.push_back(TPendingRequest{cmdGetFile, std::string(nameCp936)});
}

// Removes the request before its reply is read, so Outstanding drops even if that read fails.
// Asking for the wrong kind of reply raises with the queue unchanged and nothing read.
TUpdateClient::TPendingRequest TUpdateClient::TakePending(uint8_t command) {
  if (Pending.empty() || Pending.front().Command != command) {
    throw std::logic_error("the oldest open request is not the one whose reply is asked for");
  }
  TPendingRequest request = std::move(Pending.front());
  Pending.pop_front();
  return request;
}

// Tells four cases apart: a close or a time-out, each either before the header is complete or
// within the body, where the bytes received so far are named too.
void TUpdateClient::FailRead(const TReadPlace& place, bool closed) const {
  const std::string& peer = Socket.PeerText();
  const std::string timeout = std::to_string(Limits.ReadTimeout.count()) + " ms";
  if (!place.InBody) {
    throw TConnectionError(closed ? peer + " closed the connection before it answered the " +
                                        "request for " + place.What
                                  : "no answer from " + peer + " within " + timeout +
                                        " to the request for " + place.What);
  }
  const std::string progress = std::to_string(place.Got) + " of the " +
                               std::to_string(place.Length) + " bytes announced for " + place.What;
  throw TConnectionError(closed ? peer + " closed the connection after " + progress
                                : "nothing more from " + peer + " within " + timeout + " after " +
                                      progress);
}

// Hands out buffered bytes and receives only when none are left, so one receive can serve several
// small replies. With 100 bytes buffered and `most` at 5, it returns 5 and keeps 95 for the next
// call. The cap keeps a reader from taking bytes of the following reply. The view points into
// Buffer and holds only until the next call.
std::string_view TUpdateClient::NextBytes(size_t most, const TReadPlace& place) {
  if (BufferStart == BufferEnd) {
    const std::optional<size_t> received = Socket.Receive(Buffer, Limits.ReadTimeout);
    // No value is reported as a time-out, and zero bytes as a close by the server.
    if (!received || *received == 0) FailRead(place, received.has_value());
    BufferStart = 0;
    BufferEnd = *received;
  }
  const size_t count = std::min(most, BufferEnd - BufferStart);
  const std::string_view bytes(Buffer.data() + BufferStart, count);
  BufferStart += count;
  return bytes;
}

TReplyHeader TUpdateClient::ReceiveHeader(const std::string& what) {
  std::array<char, kReplyHeaderSize> header{};
  // The header can arrive in pieces or straddle two receives, so it is gathered into an array of
  // its own before parsing.
  for (size_t got = 0; got < header.size();) {
    const std::string_view bytes = NextBytes(header.size() - got, TReadPlace{what});
    std::copy(bytes.begin(), bytes.end(), header.begin() + static_cast<ptrdiff_t>(got));
    got += bytes.size();
  }
  try {
    return ParseReplyHeader(std::string_view(header.data(), header.size()));
  } catch (const TProtocolError& error) {
    throw TProtocolError(std::string(error.what()) + " in answer to the request for " + what);
  }
}

void TUpdateClient::ReceiveBody(uint32_t length, const std::string& what,
                                const std::function<void(std::string_view)>& take) {
  // `got` stays below `length` inside the loop, so the subtraction cannot wrap. An empty body
  // neither waits for the server nor calls `take`.
  for (uint32_t got = 0; got < length;) {
    const std::string_view bytes = NextBytes(length - got, TReadPlace{what, true, got, length});
    take(bytes);
    got += static_cast<uint32_t>(bytes.size());
  }
}

std::string TUpdateClient::ReceiveFileList() {
  TakePending(cmdGetFileList);
  const TReplyHeader header = ReceiveHeader(kListWhat);
  if (header.Code != rspFileList) {
    throw TProtocolError("the server answered the request for the file list with reply code " +
                         std::to_string(header.Code));
  }
  // Refused before the body is read. Its bytes stay on the connection, so no later reply could be
  // found after this.
  if (header.Length > Limits.MaxListBytes) {
    throw TProtocolError("the server announced a file list of " + std::to_string(header.Length) +
                         " bytes, more than the " + std::to_string(Limits.MaxListBytes) +
                         " this client accepts");
  }
  std::string body;
  body.reserve(std::min<size_t>(header.Length, kListReserveLimit));
  ReceiveBody(header.Length, kListWhat, [&body](std::string_view bytes) { body += bytes; });
  return body;
}

TFileReply TUpdateClient::ReceiveFile(const TBodySink& sink,
                                      const std::function<void(uint32_t length)>& onStart) {
  const TPendingRequest request = TakePending(cmdGetFile);
  const std::string what = "\"" + DisplayText(request.Name) + "\"";
  const TReplyHeader header = ReceiveHeader(what);
  if (header.Code == rspFileList) {
    throw TProtocolError("the server answered the request for " + what + " with a file list");
  }
  if (header.Code == rspError) {
    if (header.Length > kMaxErrorBody) {
      throw TProtocolError("the server announced an error text of " +
                           std::to_string(header.Length) + " bytes in answer to the request for " +
                           what);
    }
    std::string body;
    ReceiveBody(header.Length, what, [&body](std::string_view bytes) { body += bytes; });
    return TFileReply{false, 0, DisplayText(body)};
  }
  // The list and error codes are dealt with above, so this reply carries file data. An exception
  // from `onStart` leaves at once with the body unread, unlike one from `sink`.
  if (onStart) onStart(header.Length);
  // Keeps the first exception from `sink`; later pieces are read and dropped until the body ends.
  // If the connection fails meanwhile, that error is raised in its place.
  std::exception_ptr failure;
  ReceiveBody(header.Length, what, [&sink, &failure](std::string_view bytes) {
    if (failure) return;
    try {
      sink(bytes);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return TFileReply{true, header.Length, {}};
}

std::string TUpdateClient::FetchFileListText() {
  // Needs an empty queue: behind an open file request, the list request would still be sent and
  // then TakePending would raise.
  RequestFileList();
  return ReceiveFileList();
}

}  // namespace zv
