#pragma once

// Digests of earlier builds, kept in memory so that a rebuild reads only the
// files that changed.
//
// A digest is reused only when the file's device, inode, size, modification and
// change times are all as they were, and it was stored only if the file had last
// changed well before its digest began: two writes within one tick of the file
// system clock leave the same stamp, so a file that was still young when it was
// read is never trusted. Nothing is written to disk.
//
// Thread-safe: builds on any thread look up and replace under `Lock`.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/FileAttributes.h"

namespace zv {

class TDigestCache {
 public:
  // Coarser than any file system clock the release folder may sit on (FAT keeps 2 s).
  static constexpr std::chrono::seconds kTrustMargin{2};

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
  };
  using TEntries = std::unordered_map<TFileId, TEntry, TFileIdHash>;

  // Whether a digest made from `before` to `after`, begun at `digestStart` (wall
  // clock), may be reused by later builds.
  static bool Trustworthy(const TFileStamp& before, const TFileStamp& after,
                          std::chrono::system_clock::time_point digestStart);

  static TFileId IdOf(const TFileStamp& stamp) { return TFileId{stamp.Device, stamp.Inode}; }

  std::optional<std::string> Find(const TFileStamp& stamp) const;

  // Keeps exactly `entries`: what the last build saw, so files gone from the
  // folder do not linger.
  void Replace(TEntries entries);

  size_t Size() const;

 private:
  mutable std::mutex Lock;
  TEntries Entries;  // guarded by Lock
};

}  // namespace zv
