#pragma once

// The pace of replies under the budgets in force, and file transfers taken in
// turn: what keeps a release storm inside the links it crosses.
//
// Owns the bandwidth ledger (traffic/BandwidthLedger.h), the transfer turns
// (traffic/TransferTurns.h), the records of the connections waiting for either,
// and the figures the metrics show (transfers, waits, bytes per site).
//
// A connection that must wait never blocks its loop thread: it waits on a timer
// of its own (its bell), and a ticker coroutine on the server's loop, which runs
// while anything waits, rings the bells every kTick: it lets the ledger hand out
// the bytes that came in meanwhile and posts a wake-up to the strand of each
// connection whose piece or turn came. A wait also ends when its client leaves.
//
// Threads: the request path (Allow, AskTurn, WaitTurn, the turns' ends, Forget)
// runs on the connections' strands; SetBudgets and Figures on any thread. Lock
// guards the ledger, the turns, the waiting records and the figures; Paced is
// an atomic, so that a reply under no rate takes no lock per piece.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/TcpServer.h"
#include "traffic/BandwidthLedger.h"
#include "traffic/TransferTurns.h"

namespace zv {

// What the metrics, the status views and the logs show of the traffic control.
struct TTrafficFigures {
  TBudgetSettings Budgets;
  size_t TransfersRunning = 0;
  size_t TransfersWaiting = 0;
  // How long the longest wait going on now has lasted, for a turn or for bytes.
  std::chrono::duration<double> LongestWait{0};
  // Reply bytes let through per site since the start, by the site's prefix as
  // written ("10.1.0.0/16"), clients in no site under kOtherSite; only while
  // some rate is in force.
  std::map<std::string, uint64_t> SiteBytes;
};
inline constexpr char kOtherSite[] = "other";

class TTrafficControl;

// One file transfer's turn: held (running), or waiting in line. Ending it, by
// destruction, frees the place or leaves the line. Used on its connection's strand.
class TTransferTurn {
 public:
  TTransferTurn(TTransferTurn&& other) noexcept;
  TTransferTurn& operator=(TTransferTurn&&) = delete;
  TTransferTurn(const TTransferTurn&) = delete;
  ~TTransferTurn();
  bool Held() const { return Holding; }

 private:
  friend class TTrafficControl;
  TTransferTurn(TTrafficControl& control, uint64_t id, bool held)
      : Control(&control), Id(id), Holding(held) {}
  TTrafficControl* Control;
  uint64_t Id;
  bool Holding;
};

class TTrafficControl {
 public:
  using TClock = std::chrono::steady_clock;
  using TPiece = TBandwidthLedger::TPiece;
  static constexpr std::chrono::milliseconds kTick{5};
  // File replies up to this size never wait for a turn.
  static constexpr int64_t kTurnFreeSize = int64_t{64} * 1024;

  TTrafficControl();
  TTrafficControl(const TTrafficControl&) = delete;
  TTrafficControl& operator=(const TTrafficControl&) = delete;

  // Puts `budgets` in force for everything from now on, the pieces and turns
  // waiting included.
  void SetBudgets(const TBudgetSettings& budgets);
  TBudgetSettings Budgets() const;
  TTrafficFigures Figures() const;
  // Whether some rate is in force: replies then ask before each piece.
  bool Pacing() const { return Paced.load(std::memory_order_acquire); }

  // How many of `piece.Bytes` may leave now: waits, if need be, until the
  // budgets let the first ones go. Returns at least one byte and at most
  // piece.Bytes; `waited` grows by the time it waited. Raises when the client
  // leaves while it waits.
  asio::awaitable<uint64_t> Allow(TTcpConnection& connection, TPiece piece,
                                  std::chrono::microseconds& waited);
  // Asks for a transfer turn: held at once, or waiting in line.
  TTransferTurn AskTurn();
  // Waits until `turn` is held; raises when the client leaves first (the turn
  // then leaves the line as it is destroyed).
  asio::awaitable<void> WaitTurn(TTcpConnection& connection, TTransferTurn& turn,
                                 std::chrono::microseconds& waited);
  // The connection `number` has ended: its own budget goes.
  void Forget(uint64_t number);

 private:
  friend class TTransferTurn;
  // Each wait has a key: a ledger ticket, or a turn's id with kTurnKey set.
  static constexpr uint64_t kTurnKey = uint64_t{1} << 63;
  struct TWaiter {
    asio::any_io_executor Executor;  // the waiting connection's strand
    asio::steady_timer* Bell = nullptr;
    TClock::time_point Since;
  };

  void EndTurn(uint64_t id);
  void Grant(uint64_t key);                                  // under Lock
  void CountSiteBytes(const TPiece& piece, uint64_t bytes);  // under Lock
  // Registers a wait under `key` (under Lock); true when no ticker runs and the
  // caller must start one, with StartTicker once the lock is let go.
  bool AddWaiter(uint64_t key, asio::steady_timer& bell, TClock::time_point since);
  // On the waiting connection's strand, so that the ticker needs no strand of its own.
  void StartTicker(asio::steady_timer& bell);
  // Waits under `key`, which the caller registered in Waiters, until its grant
  // comes (a grant given before the registration waits in Granted); raises when
  // the client leaves.
  asio::awaitable<void> WaitGranted(TTcpConnection& connection, uint64_t key,
                                    asio::steady_timer& bell);
  bool TakeGrant(uint64_t key);
  void Unregister(uint64_t key);
  asio::awaitable<void> Tick();
  // One tick: grants what the ledger lets go and rings the bells of every grant
  // since the last. False once nothing waits: the ticker then ends.
  bool RingBells();

  std::atomic<bool> Paced{false};  // some rate is in force
  mutable std::mutex Lock;
  TBandwidthLedger Ledger;                        // guarded by Lock
  TTransferTurns Turns;                           // guarded by Lock
  uint64_t NextTurn = 1;                          // guarded by Lock
  std::unordered_map<uint64_t, TWaiter> Waiters;  // guarded by Lock
  std::unordered_set<uint64_t> Granted;           // guarded by Lock; not yet taken
  std::vector<uint64_t> ToRing;                   // guarded by Lock
  bool Ticking = false;                           // guarded by Lock
  std::map<std::string, uint64_t> SiteBytes;      // guarded by Lock
  std::vector<std::string> SiteNames;  // guarded by Lock; of the sites in force, as written
};

// The pace of one reply: asks the traffic control before each piece leaves, and
// keeps how long the reply waited.
class TReplyPace {
 public:
  // `flow` names the connection, its client and whether the reply goes first;
  // its byte count is not used.
  TReplyPace(TTrafficControl& control, TBandwidthLedger::TPiece flow)
      : Control(control), Flow(flow) {}
  bool Active() const { return Control.Pacing(); }
  // How many of the next `wanted` bytes may leave now, at least 1; may wait.
  asio::awaitable<size_t> Next(TTcpConnection& connection, size_t wanted);
  std::chrono::microseconds& Waited() { return WaitedFor; }

 private:
  TTrafficControl& Control;
  TBandwidthLedger::TPiece Flow;
  std::chrono::microseconds WaitedFor{0};
};

}  // namespace zv
