#pragma once

// One client of a release storm, as a state machine that the storm's event loop
// drives: it connects from an address of its own, asks for the list, then for every
// file of the list in turn, reads each reply whole, and closes once it has the last.
//
// Every reply is checked: its code; its length against the list fetched before the
// run; a list's bytes against that list; and the bytes of the files chosen for this
// client (TStormRelease::DigestsPerClient of them, a different few for each client)
// against the list's MD5 digests. Anything else costs no more than counting, so that
// one thread keeps up with a thousand clients at the speed of the loopback.
//
// Used by one thread only; the release is shared read-only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ListedFiles.h"
#include "ReplyHeaderBytes.h"
#include "digest/MD5.h"
#include "fs/FileDescriptor.h"
#include "protocol/UpdateProtocol.h"

namespace zv::bench {

using StormClock = std::chrono::steady_clock;

// What every client of the storm fetches and checks.
struct TStormRelease {
  uint16_t Port = 0;
  std::string ListFrame;
  std::string List;  // the body that every list reply must have
  std::vector<TListedFile> Files;
  size_t DigestsPerClient = 1;  // 0: no digest is checked
};

// What the clients of a storm count; the event loop owns one for all of them.
struct TStormCounts {
  uint64_t Finished = 0;  // every reply whole and correct
  uint64_t DigestsChecked = 0;
  // Errors: each ends its client.
  uint64_t ConnectFailed = 0;
  uint64_t SendFailed = 0;
  uint64_t ClosedByServer = 0;
  uint64_t SocketErrors = 0;
  uint64_t WrongCode = 0;
  uint64_t WrongLength = 0;  // a length other than the list's, or bytes beyond a reply
  uint64_t WrongBytes = 0;   // a list other than the one fetched before the run
  uint64_t WrongDigest = 0;
  uint64_t Unfinished = 0;  // still waiting at the deadline

  uint64_t Errors() const;
};

class TStormClient {
 public:
  // `index` chooses the client's source address and the files whose digests it checks.
  TStormClient(const TStormRelease& release, size_t index);

  // Starts the connect; false when it failed at once (counted).
  bool Start(TStormCounts& counts);
  int Fd() const { return Sock.Get(); }
  bool Connecting() const { return State == TState::Connecting; }
  // Connecting or waiting for a reply; the socket is closed once it is not.
  bool Active() const { return State == TState::Connecting || State == TState::Receiving; }
  std::optional<StormClock::time_point> FinishedAt() const { return Finished; }

  // The socket is ready: the connect is over, or bytes came. `buffer` is the loop's,
  // reused by every client. Returns the bytes received.
  uint64_t OnEvent(std::span<char> buffer, TStormCounts& counts, StormClock::time_point now);
  // At the deadline: a client still active counts as unfinished.
  void GiveUp(TStormCounts& counts);

 private:
  enum class TState { Idle, Connecting, Receiving, Done, Failed };

  void OnConnected(TStormCounts& counts);
  void Send(const std::string& frame, TStormCounts& counts);
  void Consume(std::string_view data, TStormCounts& counts, StormClock::time_point now);
  std::string_view TakeHeader(std::string_view data, TStormCounts& counts);
  std::string_view TakeBody(std::string_view data, TStormCounts& counts);
  void CompleteReply(TStormCounts& counts, StormClock::time_point now);
  bool ChecksDigestOf(size_t file) const;
  void Fail(uint64_t& counter);

  const TStormRelease* Release;
  size_t Index;
  TFileDescriptor Sock;
  TState State = TState::Idle;
  // The reply awaited: the list while it is 0, else Release->Files[Awaited - 1].
  size_t Awaited = 0;
  TReplyHeaderBytes HeaderBytes;
  uint64_t BodyLength = 0;
  uint64_t BodyGot = 0;
  bool Digesting = false;
  std::optional<TMd5Stream> Md5;  // made on first use: most clients check one file
  std::optional<StormClock::time_point> Finished;
};

}  // namespace zv::bench
