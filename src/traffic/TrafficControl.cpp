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
  return budgets.MaxRate != 0 || budgets.ClientRate != 0 || !budgets.Sites.empty();
}

std::chrono::microseconds Since(TTrafficControl::TClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(TTrafficControl::TClock::now() -
                                                               start);
}

}  // namespace

TTransferTurn::TTransferTurn(TTransferTurn&& other) noexcept
    : Control(std::exchange(other.Control, nullptr)), Id(other.Id), Holding(other.Holding) {}

TTransferTurn::~TTransferTurn() {
  if (Control != nullptr) Control->EndTurn(Id);
}

TTrafficControl::TTrafficControl() : Ledger({}, TClock::now()) {}

void TTrafficControl::SetBudgets(const TBudgetSettings& budgets) {
  std::lock_guard guard(Lock);
  Ledger.SetBudgets(budgets, TClock::now());
  SiteNames.clear();
  for (const TSiteRate& site : budgets.Sites)
    SiteNames.push_back(AddressPrefixesText({site.Prefix}));
  for (const uint64_t id : Turns.SetLimit(budgets.MaxTransfers)) Grant(id | kTurnKey);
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
  asio::steady_timer bell(connection.Socket().get_executor(), TClock::time_point::max());
  std::optional<TBandwidthLedger::TTicket> ticket;
  bool startTicker = false;
  const auto asked = TClock::now();
  {
    std::lock_guard guard(Lock);
    piece.Bytes = Ledger.PieceFor(piece.Client, piece.Bytes);
    ticket = Ledger.Ask(piece, asked);
    if (ticket) {
      startTicker = AddWaiter(*ticket, bell, asked);
    } else {
      CountSiteBytes(piece, piece.Bytes);
    }
  }
  if (!ticket) co_return piece.Bytes;
  if (startTicker) StartTicker(bell);
  // A piece whose client left is taken off the ledger's line; granted, its
  // bytes are spent.
  TUndoOnExit leaveLine([this, key = *ticket] {
    std::lock_guard guard(Lock);
    Ledger.Cancel(key);
  });
  co_await WaitGranted(connection, *ticket, bell);
  leaveLine.Disarm();
  waited += Since(asked);
  std::lock_guard guard(Lock);
  CountSiteBytes(piece, piece.Bytes);
  co_return piece.Bytes;
}

TTransferTurn TTrafficControl::AskTurn() {
  std::lock_guard guard(Lock);
  const uint64_t id = NextTurn++;
  return {*this, id, Turns.Ask(id)};
}

asio::awaitable<void> TTrafficControl::WaitTurn(TTcpConnection& connection, TTransferTurn& turn,
                                                std::chrono::microseconds& waited) {
  if (turn.Holding) co_return;
  asio::steady_timer bell(connection.Socket().get_executor(), TClock::time_point::max());
  const uint64_t key = turn.Id | kTurnKey;
  const auto asked = TClock::now();
  bool startTicker = false;
  {
    std::lock_guard guard(Lock);
    startTicker = AddWaiter(key, bell, asked);
  }
  if (startTicker) StartTicker(bell);
  co_await WaitGranted(connection, key, bell);
  turn.Holding = true;
  waited += Since(asked);
}

void TTrafficControl::EndTurn(uint64_t id) {
  std::lock_guard guard(Lock);
  Granted.erase(id | kTurnKey);
  for (const uint64_t started : Turns.Leave(id)) Grant(started | kTurnKey);
}

void TTrafficControl::Forget(uint64_t number) {
  if (!Paced.load(std::memory_order_acquire)) return;
  std::lock_guard guard(Lock);
  Ledger.Forget(number);
}

void TTrafficControl::Grant(uint64_t key) {
  Granted.insert(key);
  ToRing.push_back(key);
}

void TTrafficControl::CountSiteBytes(const TPiece& piece, uint64_t bytes) {
  const TSiteRates& sites = Ledger.Budgets().Sites;
  if (sites.empty()) return;
  const std::optional<size_t> site = SiteOf(sites, piece.Client);
  SiteBytes[site ? SiteNames[*site] : kOtherSite] += bytes;
}

bool TTrafficControl::AddWaiter(uint64_t key, asio::steady_timer& bell, TClock::time_point since) {
  Waiters.emplace(key, TWaiter{bell.get_executor(), &bell, since});
  return !std::exchange(Ticking, true);
}

void TTrafficControl::StartTicker(asio::steady_timer& bell) {
  asio::co_spawn(bell.get_executor(), Tick(), asio::detached);
}

asio::awaitable<void> TTrafficControl::WaitGranted(TTcpConnection& connection, uint64_t key,
                                                   asio::steady_timer& bell) {
  const TUndoOnExit unregister([this, key] { Unregister(key); });
  while (!TakeGrant(key)) co_await connection.WaitBell(bell);
}

bool TTrafficControl::TakeGrant(uint64_t key) {
  std::lock_guard guard(Lock);
  return Granted.erase(key) != 0;
}

void TTrafficControl::Unregister(uint64_t key) {
  std::lock_guard guard(Lock);
  Waiters.erase(key);
  Granted.erase(key);
}

asio::awaitable<void> TTrafficControl::Tick() {
  // Also when the loop ends under it: a later wait starts a new ticker.
  TUndoOnExit stopped([this] {
    std::lock_guard guard(Lock);
    Ticking = false;
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  do {
    timer.expires_after(kTick);
    co_await timer.async_wait(asio::use_awaitable);
  } while (RingBells());
  stopped.Disarm();  // RingBells has stopped it, and a new one may run already
}

bool TTrafficControl::RingBells() {
  std::lock_guard guard(Lock);
  if (Ledger.Waiting()) {
    for (const TBandwidthLedger::TTicket ticket : Ledger.Advance(TClock::now())) Grant(ticket);
  }
  for (const uint64_t key : ToRing) {
    const auto waiter = Waiters.find(key);
    // A waiter not yet registered finds its grant as it registers.
    if (waiter == Waiters.end()) continue;
    asio::post(waiter->second.Executor, [this, key] {
      std::lock_guard ringing(Lock);
      const auto found = Waiters.find(key);
      if (found != Waiters.end()) found->second.Bell->cancel();
    });
  }
  ToRing.clear();
  if (!Waiters.empty()) return true;
  Ticking = false;
  return false;
}

asio::awaitable<size_t> TReplyPace::Next(TTcpConnection& connection, size_t wanted) {
  TBandwidthLedger::TPiece piece = Flow;
  piece.Bytes = wanted;
  co_return static_cast<size_t>(co_await Control.Allow(connection, piece, WaitedFor));
}

}  // namespace zv
