#include "daemon/MetricsEndpoint.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>

#include "daemon/DaemonLog.h"
#include "platform/Process.h"

namespace zv {
namespace {

using namespace asio::experimental::awaitable_operators;

// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// What is read and thrown away after the reply, so that closing with unread
// bytes does not reset the connection before the peer has read the reply.
constexpr size_t kMaxDrained = size_t{1} << 20;

std::string Response(std::string_view status, std::string_view contentType, std::string_view body,
                     bool withBody, std::string_view extraHeaders = {}) {
  std::string text = "HTTP/1.1 ";
  text.append(status).append("\r\nContent-Type: ").append(contentType);
  text.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  text.append("\r\nConnection: close\r\n").append(extraHeaders).append("\r\n");
  if (withBody) text.append(body);
  return text;
}

std::string ErrorResponse(std::string_view status, std::string_view extraHeaders = {}) {
  return Response(status, "text/plain; charset=utf-8", std::string(status) + "\n", true,
                  extraHeaders);
}

asio::ip::tcp::acceptor Listening(asio::io_context& io, const std::string& host, uint16_t port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

asio::awaitable<void> Expiry(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
}

// What one refusal or eviction was, for the log.
std::string LockoutText(bool refused, TConnectionSlots::TReason reason, const std::string& address,
                        const TMetricsEndpoint::TLimits& limits) {
  const bool ofAddress = reason == TConnectionSlots::TReason::Address;
  const std::string limit =
      ofAddress
          ? "the " + std::to_string(limits.PerAddress) + " connections one address may hold"
          : "all " + std::to_string(limits.MaxConnections) + " connections the endpoint holds";
  if (refused) {
    return "refused a connection from " + address + ": " + limit + " are being answered";
  }
  return "closed an idle connection" + (ofAddress ? " of " + address : std::string()) +
         " to make room for a new one from " + address + " (" + limit + " were open)";
}

}  // namespace

TLockoutCounts TEndpointLockouts::Counts() const {
  TLockoutCounts counts;
  for (size_t reason = 0; reason < TConnectionSlots::kReasonCount; ++reason) {
    counts.Refused[reason] = Refused[reason].load(std::memory_order_relaxed);
    counts.Evicted[reason] = Evicted[reason].load(std::memory_order_relaxed);
  }
  return counts;
}

std::string EndpointReply(const THttpRequestParse& request, std::span<const TEndpointPage> pages) {
  switch (request.Status) {
    case THttpRequestParse::Complete:
      break;
    case THttpRequestParse::TooLarge:
      return ErrorResponse("431 Request Header Fields Too Large");
    case THttpRequestParse::Bad:
    case THttpRequestParse::NeedMore:
      return ErrorResponse("400 Bad Request");
  }
  const auto page = std::find_if(pages.begin(), pages.end(), [&request](const TEndpointPage& one) {
    return one.Path == request.Path;
  });
  if (page == pages.end()) return ErrorResponse("404 Not Found");
  if (request.Method != "GET" && request.Method != "HEAD") {
    return ErrorResponse("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  }
  return Response("200 OK", page->ContentType, page->Source(), request.Method == "GET",
                  page->Headers);
}

TMetricsEndpoint::TMetricsEndpoint(const std::string& host, uint16_t port,
                                   std::vector<TEndpointPage> pages, TLimits limits,
                                   TEndpointLockouts& lockouts)
    : Pages(std::move(pages)),
      Limits(limits),
      Lockouts(lockouts),
      Acceptor(Listening(Io, host, port)),
      Slots({.MaxConnections = limits.MaxConnections, .PerAddress = limits.PerAddress}) {
  // A peer that goes away before it has read its reply must not end zvud.
  IgnoreBrokenPipeSignals();
  BoundPort = Acceptor.local_endpoint().port();
  asio::co_spawn(Io, AcceptLoop(), asio::detached);
  Loop = std::jthread([this] { Io.run(); });
}

TMetricsEndpoint::~TMetricsEndpoint() {
  Io.stop();
  Loop.join();
}

std::string TMetricsEndpoint::Url(std::string_view path) const {
  const asio::ip::tcp::endpoint endpoint = Acceptor.local_endpoint();
  const std::string address = endpoint.address().to_string();
  const std::string host = endpoint.address().is_v6() ? "[" + address + "]" : address;
  return "http://" + host + ":" + std::to_string(BoundPort) + std::string(path);
}

asio::awaitable<void> TMetricsEndpoint::AcceptLoop() {
  bool failing = false;  // logged once until an accept succeeds again
  for (;;) {
    auto [error, socket] =
        co_await Acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      if (!failing)
        Log(TLogLevel::Warning, "metrics: a connection cannot be accepted: " + error.message());
      failing = true;
      co_await Expiry(kAcceptRetryPause);
      continue;
    }
    failing = false;
    auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    // A refused socket closes here.
    if (const std::optional<uint64_t> number = Admit(shared)) {
      asio::co_spawn(Io, Serve(std::move(shared), *number), asio::detached);
    }
  }
}

std::optional<uint64_t> TMetricsEndpoint::Admit(const TSocket& socket) {
  asio::error_code error;
  const asio::ip::tcp::endpoint peer = socket->remote_endpoint(error);
  if (error) return std::nullopt;  // gone already
  const std::string address = peer.address().to_string();
  const auto hasUnread = [this](uint64_t number) {
    const auto open = Open.find(number);
    asio::error_code unknown;
    return open != Open.end() && open->second->available(unknown) > 0;
  };
  const TConnectionSlots::TAdmission admission = Slots.Admit(address, hasUnread);
  if (admission.Evicted) {
    // Its exchange, waiting on the socket, ends with the close.
    if (const auto evicted = Open.find(*admission.Evicted); evicted != Open.end()) {
      asio::error_code ignored;
      evicted->second->close(ignored);
      Open.erase(evicted);
    }
    NoteLockout(false, admission.Reason, address);
  }
  if (!admission.Admitted) {
    NoteLockout(true, admission.Reason, address);
    return std::nullopt;
  }
  Open.emplace(*admission.Admitted, socket);
  return admission.Admitted;
}

void TMetricsEndpoint::NoteLockout(bool refused, TConnectionSlots::TReason reason,
                                   const std::string& address) {
  auto& counters = refused ? Lockouts.Refused : Lockouts.Evicted;
  counters[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  const size_t count = LockoutLog.Count(TLogRateLimit::TClock::now());
  if (count == 0) return;
  const std::string latest = LockoutText(refused, reason, address, Limits);
  Log(TLogLevel::Warning,
      count == 1 ? "metrics: " + latest
                 : "metrics: " + std::to_string(count) +
                       " connections refused or closed to make room since the last such line; "
                       "the latest: " +
                       latest);
}

asio::awaitable<void> TMetricsEndpoint::Serve(TSocket socket, uint64_t number) {
  // Whichever ends first ends the other: the exchange, or its time. The socket
  // closes when this frame goes, unless it was closed to make room before.
  co_await (Exchange(*socket, number) || Expiry(Limits.RequestTime));
  Slots.Release(number);
  Open.erase(number);
}

asio::awaitable<void> TMetricsEndpoint::Exchange(asio::ip::tcp::socket& socket, uint64_t number) {
  // Ends without raising, so that a failed exchange ends its connection at once
  // (the time-out only wins over an exchange still running).
  try {
    co_await Talk(socket, number);
  } catch (const std::exception&) {
    // The peer went away or broke off the exchange, or its connection was
    // closed to make room: the failure is the peer's to see, and the log stays
    // free of every scraper's hiccup.
  }
}

asio::awaitable<void> TMetricsEndpoint::Talk(asio::ip::tcp::socket& socket, uint64_t number) {
  std::string head;
  THttpRequestParse request;
  std::array<char, 2048> chunk;
  for (;;) {
    // Never more than the limit: a head that does not end within it is refused.
    const size_t room = std::min(chunk.size(), kMaxHttpHead - head.size());
    const size_t got =
        co_await socket.async_read_some(asio::buffer(chunk.data(), room), asio::use_awaitable);
    const bool first = head.empty();
    head.append(chunk.data(), got);
    Slots.SetStage(number, TConnectionSlots::TStage::Reading);
    // The head is parsed again only when a line has ended (or it is full, or
    // just begun, to refuse another protocol at once), so that a peer sending a
    // byte at a time cannot make the parse cost grow with the square of the head.
    const std::string_view fresh(chunk.data(), got);
    if (!first && head.size() < kMaxHttpHead && fresh.find('\n') == std::string_view::npos) {
      continue;
    }
    request = ParseHttpRequestHead(head);
    if (request.Status != THttpRequestParse::NeedMore) break;
  }
  Slots.SetStage(number, TConnectionSlots::TStage::Answering);
  std::string reply;
  try {
    reply = EndpointReply(request, Pages);
  } catch (const std::exception& error) {
    Log(TLogLevel::Error, std::string("metrics: ") + error.what());
    reply = ErrorResponse("500 Internal Server Error");
  }
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  Slots.SetStage(number, TConnectionSlots::TStage::Draining);
  // Until the peer closes, within the time left: what it sent beyond the head is dropped.
  for (size_t drained = 0; drained < kMaxDrained;) {
    auto [error, got] = co_await socket.async_read_some(
        asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    if (error) break;
    drained += got;
  }
}

}  // namespace zv
