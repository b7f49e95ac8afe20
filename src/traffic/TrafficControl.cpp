/*
 * Makes replies wait for bytes and file transfers wait for turns without blocking a thread. A wait
 * is a record in Waiters plus a timer; Grant stores what was given in Granted under the same key
 * and has the timer cancelled, and WaitGranted takes the grant out. Byte grants come from Tick
 * through the ledger's Advance, turn grants from the calls that end, expire or re-limit turns.
 * Lock is not recursive: Grant and GrantTurns expect it held, while TakeGrant and Unregister take
 * it themselves.
 */
#include "traffic/TrafficControl.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace zv {
namespace {

// Runs `undo` as it goes out of scope, also when a coroutine frame is destroyed
// without being resumed (the server's loop ending under it).
template <typename TUndo>
class TUndoOnExit {
 public:
  explicit TUndoOnExit(TUndo undo) : Undo(std::move(undo)) {}
  TUndoOnExit(const TUndoOnExit&) = delete;
  TUndoOnExit& operator=(const TUndoOnExit&) = delete;
  ~TUndoOnExit() {
    if (Armed) Undo();
  }
  void Disarm() { Armed = false; }

 private:
  TUndo Undo;
  bool Armed = true;
};

bool AnyRate(const TBudgetSettings& budgets) {
  // A listed site turns pacing on whatever its rate; a limit on transfers alone does not.
  return budgets.MaxRate != 0 || budgets.ClientRate != 0 || !budgets.Sites.empty();
}

std::chrono::microseconds Since(TTrafficControl::TClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(TTrafficControl::TClock::now() -
                                                               start);
}

}  // namespace

TTransferTurn::TTransferTurn(TTrafficControl& control)
    : Control(control), Id(control.NextTurn.fetch_add(1, std::memory_order_relaxed)) {}

TTransferTurn::~TTransferTurn() {
  if (Used) Control.LeaveTurns(Id);
}

TFileTransfer::TFileTransfer(TFileTransfer&& other) noexcept
    : Turn(std::exchange(other.Turn, nullptr)), Executor(std::move(other.Executor)) {}

TFileTransfer::~TFileTransfer() {
  if (Turn != nullptr) Turn->Control.EndTransfer(Turn->Id, Executor);
}

TTrafficControl::TTrafficControl() : Ledger({}, TClock::now()) {}

void TTrafficControl::SetBudgets(const TBudgetSettings& budgets) {
  std::lock_guard guard(Lock);
  const auto now = TClock::now();
  // Waiting pieces are not granted here, even if no rate is left; the ticker's next Advance lets
  // them go.
  Ledger.SetBudgets(budgets, now);
  // SiteNames keeps the order of budgets.Sites, since CountSiteBytes indexes it with what SiteOf
  // returns for that list.
  SiteNames.clear();
  for (const TSiteRate& site : budgets.Sites)
    SiteNames.push_back(AddressPrefixesText({site.Prefix}));
  GrantTurns(Turns.SetLimits(budgets.MaxTransfers, std::chrono::seconds(budgets.TurnHold), now));
  Paced.store(AnyRate(budgets), std::memory_order_release);
}

TBudgetSettings TTrafficControl::Budgets() const {
  std::lock_guard guard(Lock);
  return Ledger.Budgets();
}

TTrafficFigures TTrafficControl::Figures() const {
  std::lock_guard guard(Lock);
  TTrafficFigures figures{.Budgets = Ledger.Budgets(),
                          .TransfersRunning = Turns.RunningCount(),
                          .TransfersWaiting = Turns.WaitingCount(),
                          .SiteBytes = SiteBytes};
  const auto now = TClock::now();
  for (const auto& [key, waiter] : Waiters) {
    figures.LongestWait =
        std::max<std::chrono::duration<double>>(figures.LongestWait, now - waiter.Since);
  }
  return figures;
}

asio::awaitable<uint64_t> TTrafficControl::Allow(TTcpConnection& connection, TPiece piece,
                                                 std::chrono::microseconds& waited) {
  if (!Paced.load(std::memory_order_acquire)) co_return piece.Bytes;
  // Its expiry is the end of time, so a cancel rings it, not the clock.
  asio::steady_timer bell(connection.Socket().get_executor(), TClock::time_point::max());
  std::optional<TBandwidthLedger::TTicket> ticket;
  bool startTicker = false;
  const auto asked = TClock::now();
  {
    // The ticket and the waiter's record are made under one lock, so the ticker cannot grant the
    // piece before its waiter can be found. Ticking is claimed here too, so two waits cannot both
    // start a ticker.
    std::lock_guard guard(Lock);
    piece.Bytes = Ledger.PieceFor(piece);
    ticket = Ledger.Ask(piece, asked);
    if (ticket) {
      Waiters.emplace(*ticket, TWaiter{bell.get_executor(), &bell, asked});
      startTicker = !std::exchange(Ticking, true);
    } else {
      CountSiteBytes(piece, piece.Bytes);
    }
  }
  if (!ticket) co_return piece.Bytes;
  if (startTicker) Spawn(bell.get_executor(), &TTrafficControl::Tick);
  // A piece whose client left is taken off the ledger's line; granted, its
  // bytes are spent.
  TUndoOnExit leaveLine([this, key = *ticket] {
    std::lock_guard guard(Lock);
    Ledger.Cancel(key);
  });
  piece.Bytes = co_await WaitGranted(connection, *ticket, bell);
  leaveLine.Disarm();
  waited += Since(asked);
  std::lock_guard guard(Lock);
  CountSiteBytes(piece, piece.Bytes);
  co_return piece.Bytes;
}

std::optional<TFileTransfer> TTrafficControl::BeginTransfer(TTcpConnection& connection,
                                                            TTransferTurn& turn) {
  const asio::any_io_executor executor = connection.Socket().get_executor();
  // Set before the turns learn the number, so that the destructor takes it out again on any path.
  turn.Used = true;
  bool startKeeper = false;
  {
    std::lock_guard guard(Lock);
    const auto now = TClock::now();
    GrantTurns(Turns.Expire(now));
    // The temporary is moved into the optional and destroyed while Lock is held; its Turn is null
    // by then, so no EndTransfer runs, which would lock the same mutex again.
    if (Turns.Begin(turn.Id, now)) return TFileTransfer(turn, executor);
    // A turn kept idle by another connection ends when its time is up.
    startKeeper = KeeperWanted();
  }
  if (startKeeper) Spawn(executor, &TTrafficControl::Keep);
  return std::nullopt;
}

asio::awaitable<TFileTransfer> TTrafficControl::WaitTransfer(TTcpConnection& connection,
                                                             TTransferTurn& turn,
                                                             std::chrono::microseconds& waited) {
  const asio::any_io_executor executor = connection.Socket().get_executor();
  asio::steady_timer bell(executor, TClock::time_point::max());
  // The top bit keeps turns and tickets apart in Waiters and Granted: turn 5 waits under 2^63 + 5,
  // ticket 5 under 5.
  const uint64_t key = turn.Id | kTurnKey;
  const auto asked = TClock::now();
  {
    std::lock_guard guard(Lock);
    Waiters.emplace(key, TWaiter{executor, &bell, asked});
  }
  // The turn may have been granted between BeginTransfer and the registration above; WaitGranted
  // then finds it in Granted without waiting. The byte count, 0 for a turn, is ignored.
  co_await WaitGranted(connection, key, bell);
  waited += Since(asked);
  co_return TFileTransfer(turn, executor);
}

void TTrafficControl::EndTransfer(uint64_t id, const asio::any_io_executor& executor) {
  bool startKeeper = false;
  {
    std::lock_guard guard(Lock);
    GrantTurns(Turns.End(id, TClock::now()));
    startKeeper = KeeperWanted();
  }
  if (startKeeper) Spawn(executor, &TTrafficControl::Keep);
}

void TTrafficControl::LeaveTurns(uint64_t id) {
  std::lock_guard guard(Lock);
  // A grant nobody took is dropped before the turn goes back, under the same lock.
  Granted.erase(id | kTurnKey);
  GrantTurns(Turns.Leave(id, TClock::now()));
}

void TTrafficControl::Forget(uint64_t number) {
  // With no rate in force the ledger has no flows: its SetBudgets cleared them.
  if (!Paced.load(std::memory_order_acquire)) return;
  std::lock_guard guard(Lock);
  Ledger.Forget(number);
}

void TTrafficControl::Grant(uint64_t key, uint64_t bytes) {
  Granted[key] = bytes;
  const auto waiter = Waiters.find(key);
  // A waiter that has left finds nothing; one still to begin its wait finds its grant.
  if (waiter == Waiters.end()) return;
  // Posted so that the bell is cancelled on its waiter's strand. The waiter is looked up again, as
  // it may have gone meanwhile; while Lock is held it cannot unregister, so Bell still points to a
  // live timer.
  asio::post(waiter->second.Executor, [this, key] {
    std::lock_guard ringing(Lock);
    const auto found = Waiters.find(key);
    if (found != Waiters.end()) found->second.Bell->cancel();
  });
}

void TTrafficControl::GrantTurns(const TTransferTurns::TIds& ids) {
  for (const uint64_t id : ids) Grant(id | kTurnKey, 0);
}

void TTrafficControl::CountSiteBytes(const TPiece& piece, uint64_t bytes) {
  const TSiteRates& sites = Ledger.Budgets().Sites;
  if (sites.empty()) return;
  const std::optional<size_t> site = SiteOf(sites, piece.Client);
  SiteBytes[site ? SiteNames[*site] : kOtherSite] += bytes;
}

asio::awaitable<uint64_t> TTrafficControl::WaitGranted(TTcpConnection& connection, uint64_t key,
                                                       asio::steady_timer& bell) {
  // Runs before the caller's bell is destroyed, so no entry in Waiters outlives the timer it
  // points to.
  const TUndoOnExit unregister([this, key] { Unregister(key); });
  // Granted is checked before the first wait and after each ring, so a grant that came early is
  // not missed and a ring without one just waits again.
  std::optional<uint64_t> bytes;
  while (!(bytes = TakeGrant(key))) co_await connection.WaitBell(bell);
  co_return *bytes;
}

std::optional<uint64_t> TTrafficControl::TakeGrant(uint64_t key) {
  std::lock_guard guard(Lock);
  const auto granted = Granted.find(key);
  if (granted == Granted.end()) return std::nullopt;
  const uint64_t bytes = granted->second;
  Granted.erase(granted);
  return bytes;
}

void TTrafficControl::Unregister(uint64_t key) {
  std::lock_guard guard(Lock);
  Waiters.erase(key);
  // A turn granted to a connection that left is handed on as it ends.
  if ((key & kTurnKey) == 0) Granted.erase(key);
}

void TTrafficControl::Spawn(const asio::any_io_executor& executor,
                            asio::awaitable<void> (TTrafficControl::*run)()) {
  asio::co_spawn(executor, (this->*run)(), asio::detached);
}

asio::awaitable<void> TTrafficControl::Tick() {
  // Also when the loop ends under it: a later wait starts a new ticker.
  TUndoOnExit stopped([this] {
    std::lock_guard guard(Lock);
    Ticking = false;
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Waits first, since Ask has just queued a piece it could not let go. Advance fills by the time
  // really passed, so a late tick still brings its bytes, up to a burst.
  do {
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::use_awaitable);
  } while (RingBells());
  stopped.Disarm();  // RingBells has stopped it, and a new one may run already
}

bool TTrafficControl::RingBells() {
  std::lock_guard guard(Lock);
  for (const TBandwidthLedger::TGrant grant : Ledger.Advance(TClock::now())) {
    Grant(grant.Ticket, grant.Bytes);
  }
  // Decided under the lock that Allow queues under: a piece queued earlier keeps the ticker going,
  // one queued later sees Ticking false and starts another.
  if (Ledger.Waiting()) return true;
  Ticking = false;
  return false;
}

bool TTrafficControl::KeeperWanted() {
  if (Keeping || !Turns.NextExpiry()) return false;
  Keeping = true;
  return true;
}

asio::awaitable<void> TTrafficControl::Keep() {
  TUndoOnExit stopped([this] {
    std::lock_guard guard(Lock);
    Keeping = false;
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard guard(Lock);
      const auto now = TClock::now();
      GrantTurns(Turns.Expire(now));
      const std::optional<TClock::time_point> next = Turns.NextExpiry();
      if (!next) {
        Keeping = false;
        break;
      }
      // Set under Lock but awaited after the block, so the mutex is not held while the coroutine
      // is suspended.
      timer.expires_at(*next);
    }
    co_await timer.async_wait(asio::use_awaitable);
  }
  stopped.Disarm();  // stopped under the lock above, and a new one may run already
}

asio::awaitable<size_t> TReplyPace::Next(TTcpConnection& connection, size_t wanted) {
  TBandwidthLedger::TPiece piece = Flow;
  // Set on a copy; Allow returns at most this, so the cast back to size_t loses nothing.
  piece.Bytes = wanted;
  co_return static_cast<size_t>(co_await Control.Allow(connection, piece, WaitedFor));
}

}  // namespace zv
