#pragma once

// The pace of replies under the budgets in force, and file transfers taken in
// turn: what keeps a release storm inside the links it crosses.
//
// Owns the bandwidth ledger (traffic/BandwidthLedger.h), the transfer turns
// with their tenure (traffic/TransferTurns.h), the records of the connections
// waiting for either, and the figures the metrics show (transfers, waits,
// bytes per site).
//
// A connection that must wait never blocks its loop thread: it waits on a timer
// of its own (its bell), and whoever grants its piece or its turn posts a
// wake-up to its strand. A ticker coroutine, which runs only while pieces wait
// in the ledger, lets the ledger hand out the bytes that came in every kTick;
// a turn that ends is handed to the next in line at once; and a keeper
// coroutine, which runs only while a turn is kept between two files, ends such
// turns when their time is up. Both run on the strand of a connection that
// started them. A wait also ends when its client leaves.
//
// Threads: the request path (Allow, BeginTransfer, the transfers' and turns'
// ends, Forget) runs on the connections' strands; SetBudgets and Figures on any
// thread. Lock guards the ledger, the turns, the waiting records and the
// figures; Paced is an atomic, so that a reply under no rate takes no lock per
// piece.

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
#include <vector>

#include "net/TcpServer.h"
#include "traffic/BandwidthLedger.h"
#include "traffic/TransferTurns.h"

namespace zv {

// What the metrics, the status views and the logs show of the traffic control.
struct TTrafficFigures {
  TBudgetSettings Budgets;
  // Turns held (transfers running, and turns kept between a client's files)
  // and transfers waiting for one.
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

// One connection's place among the file transfers: the turn it holds or waits
// for, under a number of its own. Its end, by destruction, frees the turn or
// leaves the line. Used on its connection's strand.
class TTransferTurn {
 public:
  explicit TTransferTurn(TTrafficControl& control);
  TTransferTurn(const TTransferTurn&) = delete;
  TTransferTurn& operator=(const TTransferTurn&) = delete;
  ~TTransferTurn();

 private:
  friend class TTrafficControl;
  friend class TFileTransfer;
  TTrafficControl& Control;
  uint64_t Id;
  bool Used = false;  // it began a transfer: the turns may know it
};

// One file transfer that holds its connection's turn; its end, by
// destruction, ends the transfer (the turn is kept for the next file, or
// handed on). Used on its connection's strand.
class TFileTransfer {
 public:
  TFileTransfer(TFileTransfer&& other) noexcept;
  TFileTransfer& operator=(TFileTransfer&&) = delete;
  TFileTransfer(const TFileTransfer&) = delete;
  ~TFileTransfer();

 private:
  friend class TTrafficControl;
  TFileTransfer(TTransferTurn& turn, asio::any_io_executor executor)
      : Turn(&turn), Executor(std::move(executor)) {}
  TTransferTurn* Turn;
  asio::any_io_executor Executor;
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
  // waiting and held included.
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
  // Begins a file transfer on `turn`'s connection while it holds its turn or
  // one is free; else nullopt, and it waits in line, as WaitTransfer waits.
  std::optional<TFileTransfer> BeginTransfer(TTcpConnection& connection, TTransferTurn& turn);
  // Waits until the turn of a transfer that BeginTransfer put in line comes;
  // `waited` grows by the time it waited. Raises when the client leaves first.
  asio::awaitable<TFileTransfer> WaitTransfer(TTcpConnection& connection, TTransferTurn& turn,
                                              std::chrono::microseconds& waited);
  // The connection `number` has ended: its own budget goes.
  void Forget(uint64_t number);

 private:
  friend class TTransferTurn;
  friend class TFileTransfer;
  // Each wait has a key: a ledger ticket, or a turn's id with kTurnKey set.
  static constexpr uint64_t kTurnKey = uint64_t{1} << 63;
  struct TWaiter {
    asio::any_io_executor Executor;  // the waiting connection's strand
    asio::steady_timer* Bell = nullptr;
    TClock::time_point Since;
  };

  void EndTransfer(uint64_t id, const asio::any_io_executor& executor);
  void LeaveTurns(uint64_t id);
  // Grants under Lock: records what `key` may take and rings its bell.
  void Grant(uint64_t key, uint64_t bytes);
  void GrantTurns(const TTransferTurns::TIds& ids);
  void CountSiteBytes(const TPiece& piece, uint64_t bytes);  // under Lock
  // Waits under `key`, which the caller registered in Waiters, until its grant
  // comes (a grant given before it began waits in Granted); returns the bytes
  // granted; raises when the client leaves.
  asio::awaitable<uint64_t> WaitGranted(TTcpConnection& connection, uint64_t key,
                                        asio::steady_timer& bell);
  std::optional<uint64_t> TakeGrant(uint64_t key);
  void Unregister(uint64_t key);
  // The ticker: while pieces wait in the ledger, grants what it lets go each tick.
  asio::awaitable<void> Tick();
  bool RingBells();
  // The keeper: while turns are kept between files, ends those whose time is
  // up. Under Lock: true when none runs and one is needed; the caller then
  // spawns it once the lock is let go.
  bool KeeperWanted();
  asio::awaitable<void> Keep();
  void Spawn(const asio::any_io_executor& executor,
             asio::awaitable<void> (TTrafficControl::*run)());

  std::atomic<bool> Paced{false};  // some rate is in force
  std::atomic<uint64_t> NextTurn{1};
  mutable std::mutex Lock;
  TBandwidthLedger Ledger;                         // guarded by Lock
  TTransferTurns Turns;                            // guarded by Lock
  std::unordered_map<uint64_t, TWaiter> Waiters;   // guarded by Lock
  std::unordered_map<uint64_t, uint64_t> Granted;  // guarded by Lock; not yet taken, with bytes
  bool Ticking = false;                            // guarded by Lock
  bool Keeping = false;                            // guarded by Lock
  std::map<std::string, uint64_t> SiteBytes;       // guarded by Lock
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
