#pragma once

// The HTTP endpoint of zvud's metrics: "GET /metrics" (and HEAD) answers the
// text its source makes; any other path gets 404, another method on /metrics
// 405, a head that is not HTTP/1.x 400, a head past kMaxHttpHead bytes 431. One
// request per connection, answered with "Connection: close".
//
// Owns its own event loop on one thread, apart from the update port's, so that
// no scrape and no peer that misbehaves can hold up the update service. Each
// connection has RequestTime to send its head and take the reply; at most
// MaxConnections are served at once and any beyond are closed at once, so the
// endpoint can never take the descriptors the update port needs.
//
// Threads: made and destroyed by one thread; the source runs on the endpoint's
// thread. Everything else is used on the endpoint's thread only; no lock.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "net/HttpRequest.h"

namespace zv {

// The whole reply to one parsed request head; the source is asked only for a
// GET or HEAD of /metrics.
std::string MetricsReply(const THttpRequestParse& request,
                         const std::function<std::string()>& source);

class TMetricsEndpoint {
 public:
  struct TLimits {
    std::chrono::milliseconds RequestTime{10'000};
    size_t MaxConnections = 32;
  };

  // Listens on `host` (an IPv4 or IPv6 address) and `port` (0: the system
  // chooses; Port() tells which). Raises std::system_error when the address
  // cannot be had.
  TMetricsEndpoint(const std::string& host, uint16_t port, std::function<std::string()> source,
                   TLimits limits);
  // Stops the loop; open connections are closed.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  uint16_t Port() const { return BoundPort; }
  // "http://127.0.0.1:9101/metrics", for the log.
  std::string Url() const;

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> Exchange(asio::ip::tcp::socket& socket);
  asio::awaitable<void> Talk(asio::ip::tcp::socket& socket);

  const std::function<std::string()> Source;
  const TLimits Limits;
  asio::io_context Io{1};
  asio::ip::tcp::acceptor Acceptor;
  uint16_t BoundPort = 0;
  size_t OpenConnections = 0;  // the endpoint's thread only
  std::jthread Loop;           // last: it runs once the rest exists
};

}  // namespace zv
