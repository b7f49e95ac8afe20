#pragma once

// Digests of earlier builds, kept in memory so that a rebuild reads only the
// files that changed, and with them the bytes of small files that a build kept.
//
// An entry stands for one stamp of a file (device, inode, size, modification and
// change times): a digest is reused only when all of them are as they were, and
// it was stored only if the file had last changed well before its digest began:
// two writes within one tick of the file system clock leave the same stamp, so a
// file that was still young when it was read is never trusted. Its kept bytes
// are the ones that digest was made of, under the same rule. A new stamp of the
// file replaces the entry; the old bytes go once no reply sends them any more.
// Nothing is written to disk.
//
// The kept bytes count against `budget`, shared with every other cache of the
// process; a list names the bytes it may be answered from but never holds them.
//
// Thread-safe: builds on any thread, overlapping or not, and the budget's calls
// to let go go through `Lock`.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "digest/KeptContent.h"
#include "fs/FileAttributes.h"

namespace zv {

class TDigestCache final : public TKeptHolder {
 public:
  static constexpr std::chrono::seconds kTrustMargin = kStampTickMargin;

  explicit TDigestCache(TKeptBudget& budget = ProcessKeptBudget());
  ~TDigestCache();
  TDigestCache(const TDigestCache&) = delete;
  TDigestCache& operator=(const TDigestCache&) = delete;

  // Whether a digest may be reused by later builds: `scanned` is the stamp that the
  // walk saw, `opened` the one the file had when its digest opened it at
  // `digestStart` (wall clock). A write during or after the read sets a change time
  // past the margin, so the stored stamp no longer matches and is never reused.
  static bool Trustworthy(const TFileStamp& scanned, const TFileStamp& opened,
                          std::chrono::system_clock::time_point digestStart);

  // Each build looks up and stores under its own number; EndBuild then drops what
  // neither it nor a later build has seen, so files gone from the folder do not linger.
  // With `content`, the bytes stored with the digest are given there too (null
  // when none were).
  uint64_t BeginBuild();
  std::optional<std::string> Find(const TFileStamp& stamp, uint64_t build,
                                  TKeptBytes* content = nullptr);
  // `content`, when given, must be the bytes of `digest` under `stamp`; others are not kept.
  void Store(const TFileStamp& stamp, std::string digest, uint64_t build, TKeptBytes content = {});
  // Lets go of the bytes of the entries `build` has not found (looked up so far),
  // so that they make room in the budget for the files it reads.
  void LetGoOfUnseen(uint64_t build);
  void EndBuild(uint64_t build);

  TKeptBudget& Budget() const { return KeptBudget; }
  void LetGoAbove(const TKeptBudget& budget) override;

  size_t Size() const;

 private:
  struct TFileId {
    uint64_t Device;
    uint64_t Inode;
    friend bool operator==(const TFileId&, const TFileId&) = default;
  };
  struct TFileIdHash {
    size_t operator()(const TFileId& id) const noexcept {
      return std::hash<uint64_t>()(id.Inode * 0x9E3779B97F4A7C15ULL ^ id.Device);
    }
  };
  struct TEntry {
    TFileStamp Stamp;
    std::string Digest;
    uint64_t LastBuild = 0;
    TKeptBytes Content;
  };

  TKeptBudget& KeptBudget;
  mutable std::mutex Lock;
  std::unordered_map<TFileId, TEntry, TFileIdHash> Entries;  // guarded by Lock
  uint64_t LastBuildStarted = 0;                             // guarded by Lock
};

}  // namespace zv
