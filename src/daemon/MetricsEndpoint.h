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
// MaxConnections are held at once, at most PerAddress of one client address,
// so the endpoint can never take the descriptors the update port needs. When
// either is full, an idle connection (one not being answered) is closed to make
// room for the new one, the one that came first; the new one is refused only
// when every connection that could make room is being answered
// (TConnectionSlots). Each refusal and eviction is counted in TEndpointLockouts
// and logged, one line per kLockoutLogPeriod at most.
//
// Threads: made and destroyed by one thread; the source runs on the endpoint's
// thread. Everything else is used on the endpoint's thread only; no lock. The
// lockout counts are atomics that any thread reads.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/ConnectionSlots.h"
#include "daemon/LogRateLimit.h"
#include "net/HttpRequest.h"

namespace zv {

// One path the endpoint answers.
struct TEndpointPage {
  std::string Path;
  std::string ContentType;
  std::function<std::string()> Source;  // runs on the endpoint's thread
  std::string Headers;                  // more header lines, each ending in CR LF
};

// Connections the endpoint closed for want of a slot, by
// TConnectionSlots::TReason. The endpoint's thread counts; any thread reads.
struct TEndpointLockouts {
  std::array<std::atomic<uint64_t>, TConnectionSlots::kReasonCount> Refused{};
  std::array<std::atomic<uint64_t>, TConnectionSlots::kReasonCount> Evicted{};
  TLockoutCounts Counts() const;
};

// At most one log line about refused or evicted connections per this period.
inline constexpr std::chrono::seconds kLockoutLogPeriod{10};

// The whole reply to one parsed request head; a page's source is asked only
// for a GET or HEAD of its path.
std::string EndpointReply(const THttpRequestParse& request, std::span<const TEndpointPage> pages);

class TMetricsEndpoint {
 public:
  struct TLimits {
    std::chrono::milliseconds RequestTime{10'000};
    size_t MaxConnections = 32;
    size_t PerAddress = 4;
  };

  // Listens on `host` (an IPv4 or IPv6 address) and `port` (0: the system
  // chooses; Port() tells which), counting lockouts in `lockouts`, which
  // outlives it. Raises std::system_error when the address cannot be had.
  TMetricsEndpoint(const std::string& host, uint16_t port, std::vector<TEndpointPage> pages,
                   TLimits limits, TEndpointLockouts& lockouts);
  // Stops the loop; open connections are closed.
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  uint16_t Port() const { return BoundPort; }
  // "http://127.0.0.1:9101/metrics" for "/metrics", for the log.
  std::string Url(std::string_view path) const;

 private:
  using TSocket = std::shared_ptr<asio::ip::tcp::socket>;

  asio::awaitable<void> AcceptLoop();
  // Gives `socket` a slot, closing an idle connection to make room: its
  // number, or none when it is refused.
  std::optional<uint64_t> Admit(const TSocket& socket);
  void NoteLockout(bool refused, TConnectionSlots::TReason reason, const std::string& address);
  asio::awaitable<void> Serve(TSocket socket, uint64_t number);
  asio::awaitable<void> Exchange(asio::ip::tcp::socket& socket, uint64_t number);
  asio::awaitable<void> Talk(asio::ip::tcp::socket& socket, uint64_t number);

  const std::vector<TEndpointPage> Pages;
  const TLimits Limits;
  TEndpointLockouts& Lockouts;
  TLogRateLimit LockoutLog{kLockoutLogPeriod};
  asio::io_context Io{1};
  asio::ip::tcp::acceptor Acceptor;
  uint16_t BoundPort = 0;
  // The endpoint's thread only. A slot's socket is shared with its Serve, so
  // that closing it to make room ends that exchange.
  TConnectionSlots Slots;
  std::unordered_map<uint64_t, TSocket> Open;
  std::jthread Loop;  // last: it runs once the rest exists
};

}  // namespace zv
