#pragma once

// The HTTP endpoint of zvud's metrics and status: a GET (or HEAD) of one of its
// pages' paths ("/metrics", "/", "/status.json") answers the text that page's
// source makes; any other path gets 404, another method on a page 405, a head
// that is not HTTP/1.x 400, a head past kMaxHttpHead bytes 431. One request per
// connection, answered with "Connection: close".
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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpRequest.h"

namespace zv {

// One path the endpoint answers.
struct TEndpointPage {
  std::string Path;
  std::string ContentType;
  std::function<std::string()> Source;  // runs on the endpoint's thread
  std::string Headers;                  // more header lines, each ending in CR LF
};

// The whole reply to one parsed request head; a page's source is asked only
// for a GET or HEAD of its path.
std::string EndpointReply(const THttpRequestParse& request, std::span<const TEndpointPage> pages);

class TMetricsEndpoint {
 public:
  struct TLimits {
    std::chrono::milliseconds RequestTime{10'000};
    size_t MaxConnections = 32;
  };

  // Listens on `host` (an IPv4 or IPv6 address) and `port` (0: the system
  // chooses; Port() tells which). Raises std::system_error when the address
  // cannot be had.
  TMetricsEndpoint(const std::string& host, uint16_t port, std::vector<TEndpointPage> pages,
                   TLimits limits);
  // Stops the loop; open connections are closed.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  uint16_t Port() const { return BoundPort; }
  // "http://127.0.0.1:9101/metrics" for "/metrics", for the log.
  std::string Url(std::string_view path) const;

 private:
  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> Exchange(asio::ip::tcp::socket& socket);
  asio::awaitable<void> Talk(asio::ip::tcp::socket& socket);

  const std::vector<TEndpointPage> Pages;
  const TLimits Limits;
  asio::io_context Io{1};
  asio::ip::tcp::acceptor Acceptor;
  uint16_t BoundPort = 0;
  size_t OpenConnections = 0;  // the endpoint's thread only
  std::jthread Loop;           // last: it runs once the rest exists
};

}  // namespace zv
