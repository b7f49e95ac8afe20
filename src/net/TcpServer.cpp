#include "net/TcpServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "net/ProxyHeader.h"
#include "net/TcpKeepAlive.h"
#include "platform/Process.h"

namespace zv {
namespace {

// Once no unconsumed bytes are left, a buffer grown past this is given back, so
// that thousands of idle connections hold next to nothing.
constexpr size_t kKeptInputCapacity = 4096;
constexpr size_t kReadChunk = size_t{64} * 1024;
// Pause after a failed accept (out of file descriptors, say) before the next one.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};

unsigned LoopThreadCount() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// The peer's address as 16 bytes, an IPv4 peer's IPv4-mapped; nullopt once it has gone.
std::optional<TAddressBytes> PeerBytesOf(const asio::ip::tcp::socket& socket) {
  asio::error_code error;
  const asio::ip::address address = socket.remote_endpoint(error).address();
  if (error) return std::nullopt;
  if (address.is_v4()) return MappedAddress(address.to_v4().to_bytes());
  return address.to_v6().to_bytes();  // an IPv4 client's is mapped already
}

// An IPv4 client of the dual-stack socket shows in dotted decimal, as it always did.
std::string PeerAddressOf(const asio::ip::tcp::socket& socket) {
  asio::error_code error;
  const asio::ip::address address = socket.remote_endpoint(error).address();
  if (error) return "0.0.0.0";
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

TTcpConnection::TTcpConnection(asio::ip::tcp::socket socket, std::chrono::milliseconds sendTimeout,
                               std::chrono::milliseconds requestTimeout)
    : Sock(std::move(socket)),
      SendTimeout(sendTimeout),
      RequestTimeout(requestTimeout),
      Peer(PeerAddressOf(Sock)),
      PeerBytes(PeerBytesOf(Sock).value_or(TAddressBytes{})) {
  Sock.non_blocking(true);
}

void TTcpConnection::Consume(size_t count) {
  Consumed += count;
  if (Consumed < Received.size()) {
    InputBegan = std::chrono::steady_clock::now();
    return;
  }
  Consumed = 0;
  if (Received.capacity() > kKeptInputCapacity) {
    decltype(Received)().swap(Received);
  } else {
    Received.clear();
  }
}

bool TTcpConnection::ReadAvailable() {
  // Reads straight into a per-thread buffer, so a connection that waits holds no
  // buffer of its own.
  thread_local std::array<char, kReadChunk> chunk;
  asio::error_code error;
  const size_t got = Sock.read_some(asio::buffer(chunk), error);
  if (!error) {
    if (Input().empty()) InputBegan = std::chrono::steady_clock::now();
    Received.append(chunk.data(), got);
    return true;
  }
  if (error != asio::error::would_block && error != asio::error::try_again) {
    throw asio::system_error(error);
  }
  return false;
}

asio::awaitable<void> TTcpConnection::ReadMore() {
  while (!ReadAvailable()) {
    co_await Sock.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
  }
}

asio::awaitable<bool> TTcpConnection::ReadMoreBefore(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (ReadAvailable()) co_return true;
    const bool readable = co_await WaitReadableUntil(deadline);
    if (!readable) co_return false;
  }
}

std::optional<std::chrono::steady_clock::time_point> TTcpConnection::RequestDeadline() const {
  if (Input().empty() || RequestTimeout.count() == 0) return std::nullopt;
  return InputBegan + RequestTimeout;
}

asio::awaitable<bool> TTcpConnection::ReadProxyHeader(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    TProxyHeaderParse parse = ParseProxyHeader(Input());
    if (parse.Status == TProxyHeaderParse::Bad) co_return false;
    if (parse.Status == TProxyHeaderParse::Complete) {
      if (parse.SourceAddress) {
        Proxy = std::move(Peer);
        Peer = std::move(*parse.SourceAddress);
        PeerBytes = parse.SourceBytes.value_or(TAddressBytes{});
      }
      FromBalancerItself = parse.Local;
      Consume(parse.Consumed);
      co_return true;
    }
    const bool more = co_await ReadMoreBefore(deadline);
    if (!more) co_return false;
  }
}

asio::awaitable<bool> TTcpConnection::WaitReadableUntil(
    std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(Sock.get_executor(), deadline);
  const auto [order, waitError, timerError] =
      co_await asio::experimental::make_parallel_group(
          Sock.async_wait(asio::ip::tcp::socket::wait_read, asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return false;
  if (waitError) throw asio::system_error(waitError);
  co_return true;
}

asio::awaitable<void> TTcpConnection::Write(asio::const_buffer head, asio::const_buffer body) {
  std::array<asio::const_buffer, 2> pending{head, body};
  for (size_t first = 0, count = pending.size(); first < count;) {
    asio::error_code error;
    size_t written = Sock.write_some(std::span(pending.data() + first, count - first), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      co_await WaitWritable();
      continue;
    }
    if (error) throw asio::system_error(error);
    Sent += written;
    for (; first < count && written >= pending[first].size(); ++first) {
      written -= pending[first].size();
    }
    if (first < count) pending[first] += written;
  }
}

asio::awaitable<void> TTcpConnection::WaitWritable() {
  if (SendTimeout.count() == 0) {
    co_await Sock.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
    co_return;
  }
  // Whichever ends first, the socket's wait (also when a stop closes the socket)
  // or the deadline, ends the other.
  asio::steady_timer deadline(Sock.get_executor(), SendTimeout);
  const auto [order, waitError, timerError] =
      co_await asio::experimental::make_parallel_group(
          Sock.async_wait(asio::ip::tcp::socket::wait_write, asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    // What the peer never took would stay in the kernel until it reads or goes
    // away: the connection ends with a reset, which lets it go at once.
    const linger reset{1, 0};
    setsockopt(Sock.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Sock.close();
    throw std::runtime_error("the peer took nothing for " + std::to_string(SendTimeout.count()) +
                             " ms");
  }
  if (waitError) throw asio::system_error(waitError);
}

asio::awaitable<void> TTcpConnection::Yield() {
  co_await asio::post(Sock.get_executor(), asio::use_awaitable);
}

asio::awaitable<void> TTcpConnection::WaitBell(asio::steady_timer& bell) {
  // Past the bound, only a failure of the socket (or its closing) ends the wait early.
  const auto socketEvent = Input().size() < kHeldInput ? asio::ip::tcp::socket::wait_read
                                                       : asio::ip::tcp::socket::wait_error;
  const auto [order, socketError, bellError] =
      co_await asio::experimental::make_parallel_group(
          Sock.async_wait(socketEvent, asio::experimental::deferred),
          bell.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return;
  if (socketError) throw asio::system_error(socketError);
  if (socketEvent == asio::ip::tcp::socket::wait_error) {
    throw std::runtime_error("the connection failed while its reply waited");
  }
  ReadAvailable();  // raises at the end of the input; it must not wait, the bell may ring
}

void TTcpConnection::Disconnect() {
  asio::error_code ignored;
  Sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  Sock.close(ignored);
}

TListeningSocket TListeningSocket::Open(uint16_t port, int queue) {
  // One socket for both families; IPv4 alone where the system has no IPv6.
  TListeningSocket opened(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
  opened.Is6 = opened.Valid();
  if (!opened.Valid() && errno == EAFNOSUPPORT) {
    opened.Fd = TFileDescriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!opened.Valid()) throw std::system_error(errno, std::system_category(), "socket");
  const int fd = opened.Get();
  const int on = 1;
  const int off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (opened.Is6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    throw std::system_error(errno, std::system_category(), "IPV6_V6ONLY");
  }
  sockaddr_storage address{};
  socklen_t size = 0;
  if (opened.Is6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(port);
    size = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    size = sizeof v4;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    throw std::system_error(errno, std::system_category(), "bind");
  }
  if (listen(fd, queue) != 0) {
    throw std::system_error(errno, std::system_category(), "listen");
  }
  size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::system_error(errno, std::system_category(), "getsockname");
  }
  opened.Bound = ntohs(opened.Is6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                  : reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return opened;
}

TTcpServer::TTcpServer() {
  // A client that goes away mid-reply must end its connection, not the process.
  IgnoreBrokenPipeSignals();
}

TTcpServer::~TTcpServer() {
  try {
    Deactivate();
  } catch (const std::exception&) {
    // The loop is stopped and every connection dropped by now; nothing is left to do.
  }
}

size_t TTcpServer::ConnectionCount() const {
  std::lock_guard guard(Lock);
  return Connections.size();
}

void TTcpServer::Activate(const TTcpServerSettings& settings) {
  if (Active()) throw std::logic_error("the server is active already");
  Activate(settings, TListeningSocket::Open(settings.Port, kListenQueue));
}

void TTcpServer::Activate(const TTcpServerSettings& settings, TListeningSocket listener) {
  if (Active()) throw std::logic_error("the server is active already");
  auto io = std::make_unique<asio::io_context>(static_cast<int>(LoopThreadCount()));
  const uint16_t port = listener.Port();
  asio::ip::tcp::acceptor acceptor(asio::make_strand(*io));
  acceptor.assign(listener.IPv6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), listener.Get());
  listener.Release();  // the acceptor's now
  acceptor.non_blocking(true);

  Current = settings;
  BoundPort = port;
  StopRequested = false;
  Io = std::move(io);
  Acceptor.emplace(std::move(acceptor));
  {
    std::lock_guard guard(Lock);
    AcceptLoopRunning = true;
  }
  asio::co_spawn(Acceptor->get_executor(), AcceptLoop(), asio::detached);
  for (unsigned i = 0; i < LoopThreadCount(); ++i) {
    LoopThreads.emplace_back([io = Io.get()] {
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
}

void TTcpServer::Deactivate(TListeningSocket* keep) {
  if (Active()) Deactivating(keep);
}

void TTcpServer::Deactivating(TListeningSocket* keep) {
  const bool acceptEnded = StopAccepting(keep != nullptr);
  const bool allEnded = CloseConnectionsAndWait() && acceptEnded;
  StopEventLoop(keep);
  if (!allEnded) {
    throw std::runtime_error("connections still open after " +
                             std::to_string(kTerminateWaitTime.count()) + " ms");
  }
}

// False when the accept loop did not end in time (every loop thread busy): the
// loop's stop then ends it.
// A kept socket is only taken off the loop, so that it goes on queueing clients.
bool TTcpServer::StopAccepting(bool keep) {
  StopRequested = true;
  asio::post(Acceptor->get_executor(), [this, keep] {
    asio::error_code ignored;
    if (keep) {
      Acceptor->cancel(ignored);
    } else {
      Acceptor->close(ignored);
    }
  });
  std::unique_lock guard(Lock);
  return Changed.wait_for(guard, kTerminateWaitTime, [this] { return !AcceptLoopRunning; });
}

bool TTcpServer::CloseConnectionsAndWait() {
  std::unique_lock guard(Lock);
  for (const TConnectionPtr& connection : Connections) {
    asio::post(connection->Socket().get_executor(), [connection] { connection->Disconnect(); });
  }
  // Tested every step; a connection that ends early ends the wait early too.
  for (auto waited = std::chrono::milliseconds(0); waited < kTerminateWaitTime;
       waited += kTerminateWaitStep) {
    if (Changed.wait_for(guard, kTerminateWaitStep, [this] { return Connections.empty(); })) {
      return true;
    }
  }
  return false;
}

void TTcpServer::StopEventLoop(TListeningSocket* keep) {
  Io->stop();
  LoopThreads.clear();  // joins
  // Handlers that never ended go with the loop; their connections close here.
  {
    std::lock_guard guard(Lock);
    Connections.clear();
    AcceptLoopRunning = false;
  }
  if (keep != nullptr && Acceptor->is_open()) {
    asio::error_code error;
    const bool ipv6 = Acceptor->local_endpoint(error).protocol() == asio::ip::tcp::v6();
    const int fd = error ? -1 : Acceptor->release(error);
    if (!error) *keep = TListeningSocket::Adopt(fd, BoundPort, ipv6);
  }
  Acceptor.reset();
  Io.reset();
  BoundPort = 0;
}

asio::awaitable<void> TTcpServer::AcceptLoop() {
  for (;;) {
    asio::error_code error;
    co_await Acceptor->async_wait(asio::ip::tcp::acceptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, error));
    if (StopRequested || !Acceptor->is_open()) break;
    if (error || !AcceptWaiting()) {
      // Out of file descriptors, say: the queue stays readable, so pause first.
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetryPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
    }
  }
  std::lock_guard guard(Lock);
  AcceptLoopRunning = false;
  Changed.notify_all();
}

// Takes every connection waiting in the listen queue, until it is empty (true)
// or an accept fails for another reason (false).
bool TTcpServer::AcceptWaiting() {
  for (;;) {
    asio::error_code error;
    asio::ip::tcp::socket socket = Acceptor->accept(asio::make_strand(*Io), error);
    if (error == asio::error::would_block || error == asio::error::try_again) return true;
    if (error == asio::error::connection_aborted) continue;  // the client left at once
    if (error) {
      if (OnAcceptFailed) OnAcceptFailed(error.value());
      return false;
    }
    try {
      if (Trusted(socket)) {
        Adopt(std::move(socket));
      } else {
        Refuse(std::move(socket));
      }
    } catch (const std::exception&) {
      // Out of memory: this connection closes unserved, the server goes on accepting.
    }
  }
}

bool TTcpServer::Trusted(const asio::ip::tcp::socket& socket) const {
  if (!Current.ProxyProtocol) return true;
  const std::optional<TAddressBytes> peer = PeerBytesOf(socket);
  return peer && PrefixesContain(Current.TrustedProxies, *peer);
}

// Nothing is read and nothing sent; the reset leaves no state behind on this side,
// so a scan of the port costs no more than its handshakes.
void TTcpServer::Refuse(asio::ip::tcp::socket socket) {
  const std::string peer = PeerAddressOf(socket);
  const linger reset{1, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  asio::error_code ignored;
  socket.close(ignored);
  if (OnRefused) OnRefused(peer);
}

void TTcpServer::Adopt(asio::ip::tcp::socket socket) {
  SetTcpKeepAlive(socket.native_handle());
  auto connection = std::make_shared<TTcpConnection>(std::move(socket), Current.SendTimeout,
                                                     Current.RequestTimeout);
  {
    std::lock_guard guard(Lock);
    Connections.insert(connection);
    MostSinceTrim = std::max(MostSinceTrim, Connections.size());
  }
  try {
    asio::co_spawn(connection->Socket().get_executor(), Serve(connection), asio::detached);
  } catch (...) {
    Forget(connection);
    throw;
  }
}

asio::awaitable<void> TTcpServer::Serve(TConnectionPtr connection) {
  try {
    // The header comes before the handler's first call, so that the handler sees
    // the client's address from the start.
    if (!Current.ProxyProtocol ||
        co_await connection->ReadProxyHeader(Current.ProxyHeaderTimeout)) {
      while (connection->Connected()) co_await OnExecute(*connection);
    }
  } catch (const std::exception&) {
    // A handler that lets an error out loses its connection, as one that catches it does.
  }
  connection->Disconnect();
  const bool trim = Forget(connection);
  connection.reset();
  // A burst of connections that has gone leaves its memory in the heap unless
  // the heap is told to give it back.
  if (trim) ReturnFreeMemory();
}

bool TTcpServer::Forget(const TConnectionPtr& connection) {
  std::lock_guard guard(Lock);
  Connections.erase(connection);
  if (Connections.empty()) Changed.notify_all();
  const size_t open = Connections.size();
  if (MostSinceTrim < open + kTrimAfterClosed || open > MostSinceTrim / 2) return false;
  MostSinceTrim = open;
  return true;
}

}  // namespace zv
