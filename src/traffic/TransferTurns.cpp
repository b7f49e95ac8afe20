#include "traffic/TransferTurns.h"

#include <algorithm>

namespace zv {

bool TTransferTurns::Ask(TId id) {
  if (Waiting.empty() && Room()) {
    Running.insert(id);
    return true;
  }
  Waiting.push_back(id);
  return false;
}

std::vector<TTransferTurns::TId> TTransferTurns::Leave(TId id) {
  if (Running.erase(id) != 0) return LetWaitingRun();
  const auto waiting = std::find(Waiting.begin(), Waiting.end(), id);
  if (waiting != Waiting.end()) Waiting.erase(waiting);
  return {};
}

std::vector<TTransferTurns::TId> TTransferTurns::SetLimit(uint32_t limit) {
  Limit = limit;
  return LetWaitingRun();
}

std::vector<TTransferTurns::TId> TTransferTurns::LetWaitingRun() {
  std::vector<TId> started;
  while (!Waiting.empty() && Room()) {
    started.push_back(Waiting.front());
    Running.insert(Waiting.front());
    Waiting.pop_front();
  }
  return started;
}

}  // namespace zv
