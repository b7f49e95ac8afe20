/*
 * Hands out turns and passes each freed one to whoever has waited longest. Held has an entry for
 * every turn, running or kept, and Kept names the kept ones, so an id in Kept must also be in Held
 * with KeptSince set. Calls that free turns finish in LetWaitingRun and return the ids it granted,
 * to which Begin had answered false.
 */
#include "traffic/TransferTurns.h"

#include <algorithm>

namespace zv {

bool TTransferTurns::HeldOut(const TTurn& turn, TClock::time_point now) const {
  return now - turn.Granted >= Hold && Wanted();
}

bool TTransferTurns::Begin(TId id, TClock::time_point now) {
  const auto held = Held.find(id);
  if (held != Held.end()) {
    // Granted stays as it was, so the hold runs on across files.
    held->second.KeptSince.reset();
    Kept.erase(id);
    return true;
  }
  // A newcomer never overtakes the queue, even when there is room.
  if (Waiting.empty() && Room()) {
    Held[id] = {now, std::nullopt};
    return true;
  }
  Waiting.push_back(id);
  return false;
}

TTransferTurns::TIds TTransferTurns::End(TId id, TClock::time_point now) {
  const auto held = Held.find(id);
  if (held == Held.end()) return {};
  if (Limit == 0 || HeldOut(held->second, now)) {
    Held.erase(held);
    return LetWaitingRun(now);
  }
  held->second.KeptSince = now;
  Kept.insert(id);
  return {};
}

TTransferTurns::TIds TTransferTurns::Leave(TId id, TClock::time_point now) {
  if (Held.erase(id) != 0) {
    Kept.erase(id);
    return LetWaitingRun(now);
  }
  const auto waiting = std::find(Waiting.begin(), Waiting.end(), id);
  if (waiting != Waiting.end()) Waiting.erase(waiting);
  return {};
}

TTransferTurns::TIds TTransferTurns::SetLimits(uint32_t limit, std::chrono::seconds hold,
                                               TClock::time_point now) {
  Limit = limit;
  Hold = hold;
  TIds started = Expire(now);
  // Without a limit nobody waits for a kept turn.
  if (Limit == 0) {
    for (const TId id : Kept) Held.erase(id);
    Kept.clear();
  }
  const TIds more = LetWaitingRun(now);
  started.insert(started.end(), more.begin(), more.end());
  return started;
}

TTransferTurns::TIds TTransferTurns::Expire(TClock::time_point now) {
  for (auto kept = Kept.begin(); kept != Kept.end();) {
    const TTurn& turn = Held.at(*kept);
    // Asked afresh for each turn, since every erase shrinks Held: with Limit 1, three kept turns
    // past Hold and nobody waiting, two end and the third stays until its grace is over.
    if (now - *turn.KeptSince >= kGrace || HeldOut(turn, now)) {
      Held.erase(*kept);
      kept = Kept.erase(kept);
    } else {
      ++kept;
    }
  }
  return LetWaitingRun(now);
}

std::optional<TTransferTurns::TClock::time_point> TTransferTurns::NextExpiry() const {
  std::optional<TClock::time_point> next;
  for (const TId id : Kept) {
    const TTurn& turn = Held.at(id);
    TClock::time_point at = *turn.KeptSince + kGrace;
    // The hold can end a turn early only while it is wanted.
    if (Wanted()) at = std::min(at, turn.Granted + Hold);
    if (!next || at < *next) next = at;
  }
  return next;
}

TTransferTurns::TIds TTransferTurns::LetWaitingRun(TClock::time_point now) {
  TIds started;
  while (!Waiting.empty() && Room()) {
    started.push_back(Waiting.front());
    Held[Waiting.front()] = {now, std::nullopt};
    Waiting.pop_front();
  }
  return started;
}

}  // namespace zv
