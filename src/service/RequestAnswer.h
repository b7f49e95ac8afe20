#pragma once

// Answering one connection of the update protocol: its record, then one request
// per call of the server's execute handler, a list or a file, each reply recorded.
//
// Owns nothing but references: the rollout that chooses each client's list, the
// release list whose folder serves a file request before any list, the traffic
// control that paces replies and takes large files in turn, the service's
// activity it records into, and the owner's connection callback.
//
// Threads: ServerExecute runs on the server's event-loop threads, one call at a
// time per connection (each connection has its own strand), many connections at
// once. It takes no lock of its own: the list hands out the published list and
// the settings under its locks, and the activity counts with atomics.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/TcpServer.h"
#include "protocol/UpdateProtocol.h"
#include "service/ReleaseList.h"
#include "service/Rollout.h"
#include "service/ServiceActivity.h"
#include "traffic/TrafficControl.h"

namespace zv {

// The connection record: one per connection, owned by the connection.
class TTcpSessionInfo final : public TConnectionData {
 public:
  // `peerIP` spells `address`, the client's; `counted` false: a balancer's
  // health check, served but seen nowhere.
  TTcpSessionInfo(TServiceActivity& activity, TTrafficControl& traffic, std::string peerIP,
                  const TAddressBytes& address, bool counted = true);
  // The connection's own budget goes with it.
  ~TTcpSessionInfo() override;
  TTcpSessionInfo(const TTcpSessionInfo&) = delete;
  TTcpSessionInfo& operator=(const TTcpSessionInfo&) = delete;
  std::string PeerIP;
  // The client's address as the rollouts and the sites weigh it.
  TAddressBytes Address;
  // What the clients view and the access log see of this connection.
  TSessionActivity Activity;
  // The list this connection received last: its file requests are served from
  // that list's folder, so a client never mixes two releases.
  std::shared_ptr<const TPublishedList> ListReceived;
  TRelease ListRelease = TRelease::Current;  // of ListReceived
  // This connection's place among the file transfers: a turn taken for its
  // large files, whose tenure the traffic control keeps; given up when it closes.
  TTransferTurn Turn;

 private:
  TTrafficControl& Traffic;
};

class TRequestAnswerer {
 public:
  using TConnectedHandler = std::function<void(const TTcpConnection&)>;

  // `onConnected` is the owner's, set before the service starts and left alone after.
  TRequestAnswerer(const TRollout& rollout, const TReleaseList& list, TTrafficControl& traffic,
                   TServiceActivity& activity, const TConnectedHandler& onConnected)
      : Rollout(rollout),
        List(list),
        Traffic(traffic),
        Activity(activity),
        OnConnected(onConnected) {}

  // The execute handler of the TCP server: prepares the connection at its first
  // call, then serves one request per call. An error ends the connection only.
  asio::awaitable<void> ServerExecute(TTcpConnection& connection);

 private:
  asio::awaitable<void> ServeRequest(TTcpConnection& connection);
  // Waits for more of the next request. A request that has begun must be whole
  // by the connection's request deadline, else this raises and the connection
  // ends. Waiting for a request that has not begun is not timed.
  static asio::awaitable<void> AwaitMoreOfRequest(TTcpConnection& connection);
  asio::awaitable<void> Answer(TTcpConnection& connection, const TRequest& request);
  // Each sets `code` to the reply code before the reply's first byte leaves.
  asio::awaitable<void> SendFileList(TTcpConnection& connection, TReplyRecord& record,
                                     TReplyPace& pace);
  asio::awaitable<void> SendFile(TTcpConnection& connection, const std::string& name, uint8_t& code,
                                 TReplyPace& pace);

  const TRollout& Rollout;
  const TReleaseList& List;
  TTrafficControl& Traffic;
  TServiceActivity& Activity;
  const TConnectedHandler& OnConnected;
};

}  // namespace zv
