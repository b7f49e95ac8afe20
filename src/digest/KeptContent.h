#pragma once

// The bytes of small files kept in memory exactly as a build digested them, so
// that a request for one is answered without reading the file again, and the one
// budget that bounds all of them in the process.
//
// TKeptBudget counts the bytes of every TKeptContent alive against one limit:
// whoever holds kept bytes (a digest cache entry, a reply on its way out) holds
// them against it, whichever list or build they came from. The count and the
// limit are atomics, taken by any thread without a lock; HoldersLock guards the
// holders that a lowered limit asks to let go, and LettingGoLock is held while
// they are asked, so that none of them ends meanwhile (taken before HoldersLock).
//
// TKeptContent is immutable once made and shared by whoever holds it; its bytes
// return to the budget when the last holder lets go.
//
// TContentKeeper is one build's rule of what is kept; constant, shared by the
// build's threads.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/FileAttributes.h"

namespace zv {

// Something that keeps bytes counted by a budget and can let go of them.
class TKeptHolder {
 public:
  // Lets go of kept bytes until `budget` is within its limit, or of all of them.
  // Called on the thread that lowers the limit, never under a lock of the holder's.
  virtual void LetGoAbove(const class TKeptBudget& budget) = 0;

 protected:
  ~TKeptHolder() = default;
};

class TKeptBudget {
 public:
  static constexpr size_t kDefaultLimit = 32'000'000;

  explicit TKeptBudget(size_t limit = kDefaultLimit) : LimitBytes(limit) {}
  TKeptBudget(const TKeptBudget&) = delete;
  TKeptBudget& operator=(const TKeptBudget&) = delete;

  size_t Limit() const { return LimitBytes.load(); }
  size_t Used() const { return UsedBytes.load(); }
  bool Over() const { return Used() > Limit(); }

  // 0 keeps nothing from now on. A limit below what is kept has every holder let
  // go of the bytes above it; each goes once no reply sends it any more.
  void SetLimit(size_t limit);

  // Counts `bytes` more if they fit within the limit; false, counting nothing, if not.
  bool Take(size_t bytes);
  void Give(size_t bytes) { UsedBytes.fetch_sub(bytes); }

  // A holder is registered for its whole life.
  void Register(TKeptHolder& holder);
  void Unregister(TKeptHolder& holder);

 private:
  std::atomic<size_t> LimitBytes;
  std::atomic<size_t> UsedBytes{0};
  std::mutex LettingGoLock;
  std::mutex HoldersLock;
  std::vector<TKeptHolder*> Holders;  // guarded by HoldersLock
};

// The budget of every list of this process: current, candidate and the ones
// connections still hold. Made at its first use, so it outlives every holder
// made after it (the services hold their kept bytes in objects of main's).
TKeptBudget& ProcessKeptBudget();

// The bytes of one file as read whole for its digest, the stamp the file had
// from its opening to the end of the read, and that digest.
class TKeptContent {
  // Only a keeper makes one, having taken its bytes from the budget.
  class TKeeperOnly {
    friend class TContentKeeper;
    TKeeperOnly() = default;
  };

 public:
  // The digest is held in place: a digest text is 32 characters.
  static constexpr size_t kDigestRoom = 32;

  TKeptContent(TKeeperOnly, TKeptBudget& budget, const TFileStamp& stamp, std::string_view digest,
               std::string bytes);
  TKeptContent(const TKeptContent&) = delete;
  TKeptContent& operator=(const TKeptContent&) = delete;
  ~TKeptContent() { Budget.Give(Bytes.size()); }

  std::string_view Digest() const { return {DigestText.data(), DigestLength}; }

  const TFileStamp Stamp;
  const std::string Bytes;

 private:
  friend class TContentKeeper;

  TKeptBudget& Budget;
  std::array<char, kDigestRoom> DigestText{};
  size_t DigestLength = 0;
};

using TKeptBytes = std::shared_ptr<const TKeptContent>;

class TContentKeeper {
 public:
  // Files of 1 to `fileLimit` bytes are kept, within `budget`.
  TContentKeeper(TKeptBudget& budget, size_t fileLimit) : Budget(budget), Limit(fileLimit) {}

  size_t FileLimit() const { return Limit; }

  // Whether the file opened with stamp `opened` at `began` (wall clock, just
  // before the open) is worth reading into memory: of a size kept, and settled
  // by then (see SettledBefore), so that no write within the same tick as its
  // last change can be hidden behind an unchanged stamp.
  bool Wants(const TFileStamp& opened, std::chrono::system_clock::time_point began) const;

  // Keeps `bytes`, all of the file open as `file` read once with digest `digest`,
  // when the file still has the stamp `opened` it had when it was opened (so no
  // write came during the read) and the budget has room; else null.
  TKeptBytes Keep(int file, const TFileStamp& opened, std::string_view digest,
                  std::string bytes) const;

 private:
  TKeptBudget& Budget;
  const size_t Limit;
};

}  // namespace zv
