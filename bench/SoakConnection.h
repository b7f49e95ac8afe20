#pragma once

// One client of the soak, as a state machine that a worker's event loop drives.
//
// A normal client connects once and repeats a cycle until the deadline: one probe
// request (a file of at most 4 KiB, alone, timed), one list request, then
// --pipeline file requests sent together; then it thinks for a random 0 to 2x
// --think-ms. An aborting client asks for the list and the big file together, reads
// the list and 0 to --abort-within-kib of the file, and goes away mid-reply, by
// close() or by a reset (SO_LINGER 0) in turn; after its pause it connects again.
//
// Every reply is checked: its code, its length against the list, and its body
// against the list's MD5 digest (the list against the digest of the first list).
// Used by one worker thread only.

#include <sys/epoll.h>

#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <vector>

#include "BenchRandom.h"
#include "ReplyHeaderBytes.h"
#include "SoakPlan.h"
#include "digest/MD5.h"
#include "fs/FileDescriptor.h"

namespace zv::bench {

// What one worker counts; the main thread adds them up after the join.
struct TSoakStats {
  uint64_t Requests = 0;
  uint64_t Replies = 0;  // whole and correct
  uint64_t ListReplies = 0;
  uint64_t FileReplies = 0;
  uint64_t BodyBytes = 0;
  uint64_t Cycles = 0;
  uint64_t AbortsByClose = 0;
  uint64_t AbortsByReset = 0;
  uint64_t Connects = 0;
  // Errors
  uint64_t ConnectFailed = 0;
  uint64_t WrongCode = 0;
  uint64_t WrongLength = 0;
  uint64_t WrongDigest = 0;
  uint64_t ClosedByServer = 0;
  uint64_t SocketErrors = 0;
  uint64_t Unfinished = 0;
  // Of the errors above, those of connections that never got a byte: with a short
  // listen queue, a burst of connects leaves some half-open (the client thinks it is
  // connected, the server dropped the handshake's last ACK) until the kernel gives up.
  uint64_t NeverServed = 0;
  // Probe latencies, before the stalled readers came and after.
  std::vector<int64_t> ProbeNsBefore;
  std::vector<int64_t> ProbeNsWith;

  uint64_t Errors() const;
  void Add(const TSoakStats& other);
};

class TSoakConnection {
 public:
  TSoakConnection(const TSoakPlan& plan, bool aborts, uint64_t seed);

  // Starts the connect; false when it failed (counted).
  bool Connect(TSoakStats& stats);
  int Fd() const { return Sock.Get(); }
  // The events to wait for now: EPOLLOUT while connecting, else EPOLLIN.
  uint32_t Wanted() const { return Connecting ? EPOLLOUT : EPOLLIN; }
  // True when the worker must watch Fd() again (a new socket, or other events).
  bool WatchChanged() const { return Rewatch; }
  void Watched() { Rewatch = false; }

  void OnEvent(std::span<char> buffer, TSoakStats& stats);
  // Time to leave a pause: reconnect or start the next cycle.
  Clock::time_point WakeAt() const { return Wake; }
  bool Thinking() const { return State == TState::Thinking; }
  void OnWake(TSoakStats& stats);
  bool Finished() const { return State == TState::Finished; }
  // At the hard stop: whatever is still owed counts as unfinished.
  void GiveUp(TSoakStats& stats);

 private:
  enum class TState { Connecting, Working, Thinking, Finished };
  enum class TKind { Probe, List, File, AbortedFile };
  struct TExpected {
    TKind Kind;
    const TSoakFile* File;  // null for the list
  };

  void OnConnected(TSoakStats& stats);
  void StartCycle(TSoakStats& stats);
  void SendAll(std::string_view bytes, TSoakStats& stats);
  void Consume(std::string_view data, TSoakStats& stats);
  std::string_view TakeHeader(std::string_view data, TSoakStats& stats);
  void CompleteReply(TSoakStats& stats);
  void AfterReply(TSoakStats& stats);
  void Abort(TSoakStats& stats);
  void Pause();
  void Fail(TSoakStats& stats, uint64_t& counter);
  // Closes the socket; nothing more happens on this client.
  void Finish();

  const TSoakPlan* Plan;
  const bool Aborts;
  TRandom Random;
  TFileDescriptor Sock;
  TState State = TState::Connecting;
  bool Connecting = false;
  bool Rewatch = false;
  Clock::time_point Wake;
  std::deque<TExpected> Expected;
  Clock::time_point ProbeSent;
  TReplyHeaderBytes HeaderBytes;
  uint64_t BodyLength = 0;
  uint64_t BodyGot = 0;
  uint64_t AbortAt = 0;
  uint64_t Aborted = 0;
  bool GotBytes = false;  // on the current socket
  TMd5Stream Md5;
};

}  // namespace zv::bench
