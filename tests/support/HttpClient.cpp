/*
 * Builds a bodiless HTTP request and runs one exchange through TTestClient: send, collect bytes
 * until the server closes or time runs out, then split what came.
 */
#include "support/HttpClient.h"

#include <charconv>

#include "support/TestClient.h"

namespace zv::test {

std::string HttpGet(std::string_view path, std::string_view method) {
  return std::string(method) + " " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: zv-test\r\nAccept: */*\r\n\r\n";
}

THttpReply HttpExchange(uint16_t port, std::string_view request,
                        std::chrono::milliseconds timeout) {
  TTestClient client(port);
  client.Send(request);
  std::string received;
  THttpReply reply;
  reply.Closed = client.ClosedByServer(timeout, &received);
  // Without a blank line find gives npos, so Head takes all the bytes and Body stays empty.
  const size_t headEnd = received.find("\r\n\r\n");
  reply.Head = received.substr(0, headEnd);
  if (headEnd != std::string::npos) reply.Body = received.substr(headEnd + 4);
  const std::string_view prefix = "HTTP/1.1 ";
  if (reply.Head.starts_with(prefix)) {
    const char* first = reply.Head.data() + prefix.size();
    // Status stays 0 when no number follows the prefix.
    std::from_chars(first, reply.Head.data() + reply.Head.size(), reply.Status);
  }
  return reply;
}

}  // namespace zv::test
