#pragma once

// The TCP server of the update protocol, on asio with C++20 coroutines.
//
// One listening socket on all local addresses, IPv6 and IPv4, a listen queue of 4096 (the
// kernel may cap it at net.core.somaxconn), no limit on the
// number of connections, nothing sent on accept, no read time-out. Whenever the
// listening socket is readable, every connection waiting in its queue is taken
// at once, so a burst of clients never waits for the queue to drain one per
// pass of the loop. Each accepted connection gets TCP keep-alive
// (SetTcpKeepAlive) and a coroutine that calls the execute handler again and
// again while the connection is open. A handful of threads run the event loop,
// however many connections there are. A reply that makes no progress for the
// send time-out ends its connection; waiting for a request is never timed, but
// a request that has begun must be whole within the request time-out, so that
// no peer holds a request's memory for long. A broken pipe never raises
// SIGPIPE in a process that has a server.
//
// Behind a load balancer that speaks the PROXY protocol (ProxyProtocol),
// every connection must begin with a PROXY header (ProxyHeader.h) within a
// bounded time; the client it names becomes the connection's PeerIP before the
// handler's first call, and the bytes after it reach the handler as the first
// input. A connection without a valid header is closed with nothing sent. Only
// the balancers may send a header: a connection whose socket peer is not among
// the trusted prefixes (TrustedProxies; loopback unless set) is reset at once,
// before any byte is read, and reported to the refusal handler; else anyone
// reaching the port directly could name any client.
//
// Settings: each activation takes one TTcpServerSettings value and keeps its own
// copy; nothing can change it until the server is deactivated.
//
// Threads: Activate, Deactivate and the handler setters are called by one thread
// at a time, never concurrently (the service's control serialises them); the
// handler runs on the event-loop threads, one call at a time per connection
// (each connection has its own strand); the refusal handler runs on the
// acceptor's strand, one call at a time. `Lock` guards
// the set of open connections and the accept loop's state.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fs/FileDescriptor.h"
#include "net/AddressPrefix.h"
#include "platform/MappedAllocator.h"

namespace zv {

// What a handler keeps per connection; freed with the connection.
class TConnectionData {
 public:
  virtual ~TConnectionData() = default;
};

// One accepted connection. Everything here is used on the connection's strand only.
class TTcpConnection {
 public:
  // `sendTimeout` 0: a reply may wait for the peer for ever; `requestTimeout`
  // 0: a request may take for ever to arrive.
  TTcpConnection(asio::ip::tcp::socket socket, std::chrono::milliseconds sendTimeout,
                 std::chrono::milliseconds requestTimeout = {});

  asio::ip::tcp::socket& Socket() { return Sock; }
  // The client's address: the socket's peer in dotted decimal, or the client that
  // a PROXY header named (IPv4 dotted decimal or IPv6).
  const std::string& PeerIP() const { return Peer; }
  // The same client's address as 16 bytes (an IPv4 client's IPv4-mapped), which
  // PeerIP spells: what the rules of sites and rollouts judge, never parsed back
  // from the text (a link-local address's text carries its zone).
  const TAddressBytes& PeerAddress() const { return PeerBytes; }
  // The socket's own peer when a PROXY header named another client; empty otherwise.
  const std::string& ProxyIP() const { return Proxy; }
  // Whether the connection began with a LOCAL PROXY header: the balancer's own
  // health check, which relays no client.
  bool HealthCheck() const { return FromBalancerItself; }

  // Empty at the first handler call; the handler's to fill.
  std::unique_ptr<TConnectionData> Data;

  // Writes all of `head`, then all of `body`, gathered; raises when the connection
  // fails, or when the peer takes no byte for the send time-out.
  asio::awaitable<void> Write(asio::const_buffer head, asio::const_buffer body = {});
  // Waits until the socket takes more bytes, under the same time-out.
  asio::awaitable<void> WaitWritable();
  // Reads the PROXY header at the start of the input, and takes the client it
  // names as PeerIP; the bytes after it stay in Input(). False when the bytes are
  // no valid header, or none is whole by `timeout`; raises when the peer closes
  // or the connection fails.
  asio::awaitable<bool> ReadProxyHeader(std::chrono::milliseconds timeout);
  // Lets the other connections of this thread have a turn.
  asio::awaitable<void> Yield();
  // Waits until `bell` expires or its wait is cancelled (the caller's signal,
  // given on this connection's strand), or until the peer sends more bytes,
  // which are kept in Input() up to kHeldInput; the caller then looks whether it
  // was called and waits again if not. Raises when the peer closes or the
  // connection fails or is closed, so that a client that leaves while it waits
  // gives its place up at once.
  asio::awaitable<void> WaitBell(asio::steady_timer& bell);
  // The most unconsumed input WaitBell reads ahead: a peer that sends more
  // while its reply waits is no longer read until the reply has gone.
  static constexpr size_t kHeldInput = size_t{64} * 1024;
  // Bytes that left through Write, and through the socket directly as the
  // writer reports them with CountSent.
  uint64_t BytesSent() const { return Sent; }
  void CountSent(size_t count) { Sent += count; }

  // Bytes received and not yet consumed.
  std::string_view Input() const { return std::string_view(Received).substr(Consumed); }
  void Consume(size_t count);
  // Waits for more bytes and appends them to Input(); raises when the peer closes
  // or the connection fails.
  asio::awaitable<void> ReadMore();
  // The same, but false when no byte has come by `deadline`.
  asio::awaitable<bool> ReadMoreBefore(std::chrono::steady_clock::time_point deadline);
  // When the request whose first bytes are in Input() must be whole: the request
  // time-out after its first byte came (or after the request before it was
  // consumed); nullopt while Input() is empty or there is no time-out.
  std::optional<std::chrono::steady_clock::time_point> RequestDeadline() const;

  bool Connected() const { return Sock.is_open(); }
  // Shuts the sending direction down, then closes the socket.
  void Disconnect();

 private:
  asio::ip::tcp::socket Sock;
  // Appends what the socket holds now to Input(): false when it holds nothing;
  // raises at the end of the input or when the connection fails.
  bool ReadAvailable();
  // Waits until bytes come in; false when `deadline` passes first.
  asio::awaitable<bool> WaitReadableUntil(std::chrono::steady_clock::time_point deadline);

  const std::chrono::milliseconds SendTimeout;
  const std::chrono::milliseconds RequestTimeout;
  std::chrono::steady_clock::time_point InputBegan;  // when Input() last stopped being empty
  std::string Peer;
  TAddressBytes PeerBytes{};  // Peer's address; all zero when the socket had none
  std::string Proxy;
  bool FromBalancerItself = false;
  // Mapped when large, so that the memory of many large requests at once goes
  // back to the system when they are done.
  std::basic_string<char, std::char_traits<char>, TMappedAllocator<char>> Received;
  size_t Consumed = 0;
  uint64_t Sent = 0;
};

// A socket bound to a port on all local addresses, IPv6 and IPv4 (one
// dual-stack socket; IPv4 alone on a system without IPv6), and listening, not
// yet served. Made before a server lets go of the socket it serves, a port that
// cannot be had changes nothing. Move-only; closes what it still holds.
class TListeningSocket {
 public:
  TListeningSocket() = default;
  // Binds `port` (0: the system chooses) with SO_REUSEADDR and listens; raises
  // std::system_error with the system's error code.
  static TListeningSocket Open(uint16_t port, int queue);

  bool Valid() const { return Fd.Valid(); }
  uint16_t Port() const { return Bound; }
  // Whether the socket is IPv6 (and takes IPv4 clients as mapped addresses).
  bool IPv6() const { return Is6; }
  int Get() const { return Fd.Get(); }
  // Gives the descriptor up to the caller.
  int Release() { return Fd.Release(); }
  // Takes over `fd`, a socket that listens on `port`, IPv6 or not.
  static TListeningSocket Adopt(int fd, uint16_t port, bool ipv6) { return {fd, port, ipv6}; }

 private:
  TListeningSocket(int fd, uint16_t port, bool ipv6 = false) : Fd(fd), Bound(port), Is6(ipv6) {}
  TFileDescriptor Fd;
  uint16_t Bound = 0;
  bool Is6 = false;
};

// Everything an activation of the server works by, copied into it: nothing of
// it changes while the server is active.
struct TTcpServerSettings {
  static constexpr std::chrono::milliseconds kDefaultSendTimeout{300'000};
  static constexpr std::chrono::milliseconds kDefaultRequestTimeout{30'000};
  // A balancer sends its header at once; a peer silent for this long is not one.
  static constexpr std::chrono::milliseconds kProxyHeaderTimeout{10'000};

  // 0 lets the system choose one.
  uint16_t Port = 0;
  // How long a reply may make no progress before its connection ends; 0: no limit.
  std::chrono::milliseconds SendTimeout = kDefaultSendTimeout;
  // How long a request may take to arrive whole from its first byte before its
  // connection ends; 0: no limit.
  std::chrono::milliseconds RequestTimeout = kDefaultRequestTimeout;
  // Whether each connection must begin with a PROXY header, whole within
  // ProxyHeaderTimeout.
  bool ProxyProtocol = false;
  std::chrono::milliseconds ProxyHeaderTimeout = kProxyHeaderTimeout;
  // With the PROXY protocol on: the socket peers whose headers are believed;
  // every other connection is refused.
  TAddressPrefixes TrustedProxies = LoopbackPrefixes();
};

class TTcpServer {
 public:
  using TExecuteHandler = std::function<asio::awaitable<void>(TTcpConnection&)>;
  // Told the socket peer of each connection refused as no trusted balancer.
  using TRefusalHandler = std::function<void(const std::string& peer)>;
  // Told the system's error code each time taking a connection fails (out of
  // file descriptors, say); the loop pauses and tries again.
  using TAcceptFailureHandler = std::function<void(int error)>;

  // A fleet that boots at once connects in one burst: with a queue of 15, the
  // kernel drops most of the handshakes whatever the accept loop does, and the
  // clients wait out SYN retries for up to a minute (measured: 1,000 at once,
  // 369-832 answered within 90 s); with 4096 all were answered, p99 70 ms.
  static constexpr int kListenQueue = 4096;
  static constexpr std::chrono::milliseconds kTerminateWaitTime{5000};
  static constexpr std::chrono::milliseconds kTerminateWaitStep{250};
  static constexpr std::chrono::milliseconds kDefaultSendTimeout =
      TTcpServerSettings::kDefaultSendTimeout;
  static constexpr std::chrono::milliseconds kProxyHeaderTimeout =
      TTcpServerSettings::kProxyHeaderTimeout;

  TTcpServer();
  // Deactivates; never raises.
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // The handlers are set while inactive and read by the loop threads; the
  // refusal and accept-failure handlers run on the acceptor's strand.
  void SetOnExecute(TExecuteHandler handler) { OnExecute = std::move(handler); }
  void SetOnRefused(TRefusalHandler handler) { OnRefused = std::move(handler); }
  void SetOnAcceptFailed(TAcceptFailureHandler handler) { OnAcceptFailed = std::move(handler); }

  // Binds settings.Port, listens and starts the event loop with `settings`;
  // raises std::system_error (the system's error code) when the port cannot be
  // had, and std::logic_error while active: deactivate first.
  void Activate(const TTcpServerSettings& settings);
  // The same on a socket that already listens; settings.Port is not used.
  void Activate(const TTcpServerSettings& settings, TListeningSocket listener);
  // Stops accepting, closes every connection and waits up to kTerminateWaitTime
  // for their handlers to end; raises if some did not, and is inactive afterwards
  // either way. No step of it waits without a deadline. With `keep`, the
  // listening socket is not closed but handed over there, still listening:
  // clients that connect meanwhile wait in its queue. Does nothing while inactive.
  void Deactivate(TListeningSocket* keep = nullptr);
  bool Active() const { return Io != nullptr; }

  // The settings of the activation in force (of the last one while inactive).
  const TTcpServerSettings& Settings() const { return Current; }
  // The port that the active server listens on.
  uint16_t ListeningPort() const { return BoundPort; }
  size_t ConnectionCount() const;

 private:
  using TConnectionPtr = std::shared_ptr<TTcpConnection>;

  void Deactivating(TListeningSocket* keep);
  bool StopAccepting(bool keep);
  bool AcceptWaiting();
  bool CloseConnectionsAndWait();
  void StopEventLoop(TListeningSocket* keep);
  asio::awaitable<void> AcceptLoop();
  bool Trusted(const asio::ip::tcp::socket& socket) const;
  void Refuse(asio::ip::tcp::socket socket);
  void Adopt(asio::ip::tcp::socket socket);
  asio::awaitable<void> Serve(TConnectionPtr connection);
  // Takes the connection out of the set; true when so many have gone since the
  // most there were that the heap should give its free memory back.
  bool Forget(const TConnectionPtr& connection);

  TExecuteHandler OnExecute;
  TRefusalHandler OnRefused;
  TAcceptFailureHandler OnAcceptFailed;
  // Written by Activate before the loop threads start; read-only while active.
  TTcpServerSettings Current;
  uint16_t BoundPort = 0;

  // Present while active.
  std::unique_ptr<asio::io_context> Io;
  std::optional<asio::ip::tcp::acceptor> Acceptor;
  std::vector<std::jthread> LoopThreads;
  std::atomic<bool> StopRequested{false};  // ends the accept loop

  mutable std::mutex Lock;
  std::condition_variable Changed;                 // signals the two fields below
  std::unordered_set<TConnectionPtr> Connections;  // guarded by Lock
  // The most connections open at once since the heap last gave memory back:
  // once half of them, and at least kTrimAfterClosed, have gone, it does again.
  size_t MostSinceTrim = 0;  // guarded by Lock
  static constexpr size_t kTrimAfterClosed = 256;
  bool AcceptLoopRunning = false;  // guarded by Lock
};

}  // namespace zv
