/*
 * Counts kept file contents against a shared limit and decides which files are kept. Wants is
 * asked before the read and Keep after it; Keep takes the bytes from the budget, and the
 * destructor of the content gives them back.
 */
#include "digest/KeptContent.h"

#include <sys/stat.h>

#include <algorithm>

namespace zv {

void TKeptBudget::SetLimit(size_t limit) {
  // Stored before holders are asked, since both Over and their LetGoAbove measure against the new
  // limit.
  LimitBytes.store(limit);
  if (!Over()) return;
  std::vector<TKeptHolder*> holders;
  {
    std::lock_guard guard(HoldersLock);
    holders = Holders;
  }
  // Outside the lock: a holder that ends meanwhile waits in Unregister until this
  // call returns, so none of them is gone yet.
  std::lock_guard letting(LettingGoLock);
  for (TKeptHolder* holder : holders) {
    if (!Over()) break;
    holder->LetGoAbove(*this);
  }
}

bool TKeptBudget::Take(size_t bytes) {
  size_t used = UsedBytes.load();
  do {
    // The first test keeps the subtraction from wrapping below zero. With a limit of 100 and 70
    // used, 40 more are refused because 70 > 60. A failed exchange reloads used, so the test runs
    // again on the fresh count.
    if (bytes > Limit() || used > Limit() - bytes) return false;
  } while (!UsedBytes.compare_exchange_weak(used, used + bytes));
  return true;
}

void TKeptBudget::Register(TKeptHolder& holder) {
  std::lock_guard guard(HoldersLock);
  Holders.push_back(&holder);
}

void TKeptBudget::Unregister(TKeptHolder& holder) {
  std::lock_guard letting(LettingGoLock);
  std::lock_guard guard(HoldersLock);
  std::erase(Holders, &holder);
}

TKeptContent::TKeptContent(TKeeperOnly, TKeptBudget& budget, const TFileStamp& stamp,
                           std::string_view digest, std::string bytes)
    : Stamp(stamp), Bytes(std::move(bytes)), Budget(budget), DigestLength(digest.size()) {
  // Keep has already refused digests longer than the array.
  std::copy(digest.begin(), digest.end(), DigestText.begin());
}

TKeptBudget& ProcessKeptBudget() {
  static TKeptBudget budget;
  return budget;
}

bool TContentKeeper::Wants(const TFileStamp& opened,
                           std::chrono::system_clock::time_point began) const {
  // The sign is tested first, so the cast never sees a negative size.
  return opened.Size > 0 && static_cast<uint64_t>(opened.Size) <= Limit &&
         SettledBefore(opened, began);
}

TKeptBytes TContentKeeper::Keep(int file, const TFileStamp& opened, std::string_view digest,
                                std::string bytes) const {
  struct stat now {};
  // Take comes last in the chain: a refusal by an earlier test must leave nothing counted, as no
  // content would exist to give it back.
  if (digest.empty() || digest.size() > TKeptContent::kDigestRoom ||
      bytes.size() != static_cast<size_t>(opened.Size) || fstat(file, &now) != 0 ||
      StampOf(now) != opened || !Budget.Take(bytes.size())) {
    return nullptr;
  }
  return std::make_shared<const TKeptContent>(TKeptContent::TKeeperOnly(), Budget, opened, digest,
                                              std::move(bytes));
}

}  // namespace zv
