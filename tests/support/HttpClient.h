#pragma once

// One HTTP exchange over a real socket on 127.0.0.1, as curl makes it: the
// request's bytes as given, then everything until the server closes.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::test {

struct THttpReply {
  int Status = 0;    // 0: no status line came
  std::string Head;  // status line and headers, without the blank line
  std::string Body;
  bool Closed = false;  // the server closed within the time given
};

// "GET PATH HTTP/1.1" with a Host header, as a scraper sends it.
std::string HttpGet(std::string_view path, std::string_view method = "GET");

THttpReply HttpExchange(uint16_t port, std::string_view request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace zv::test
