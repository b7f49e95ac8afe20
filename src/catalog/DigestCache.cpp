/*
 * Maps a file's device and inode to its latest stamp, digest and optional bytes, under one mutex.
 * A build takes a number, marks the entries it finds or stores with it, and at its end drops those
 * marked lower. Bytes can go earlier than their digest, to make room in the budget.
 */
#include "catalog/DigestCache.h"

#include <algorithm>

namespace zv {

TDigestCache::TDigestCache(TKeptBudget& budget) : KeptBudget(budget) { KeptBudget.Register(*this); }

TDigestCache::~TDigestCache() { KeptBudget.Unregister(*this); }

bool TDigestCache::Trustworthy(const TFileStamp& scanned, const TFileStamp& opened,
                               std::chrono::system_clock::time_point digestStart) {
  return scanned == opened && SettledBefore(scanned, digestStart);
}

uint64_t TDigestCache::BeginBuild() {
  std::lock_guard guard(Lock);
  return ++LastBuildStarted;
}

std::optional<std::string> TDigestCache::Find(const TFileStamp& stamp, uint64_t build,
                                              TKeptBytes* content) {
  std::lock_guard guard(Lock);
  const auto found = Entries.find(TFileId{stamp.Device, stamp.Inode});
  // A changed stamp is a miss that leaves the mark alone, so EndBuild can drop the entry unless
  // Store replaces it first.
  if (found == Entries.end() || found->second.Stamp != stamp) return std::nullopt;
  // Builds may overlap: once build 4 has marked an entry, build 3 must not lower the mark, or
  // EndBuild(4) would drop it.
  found->second.LastBuild = std::max(found->second.LastBuild, build);
  if (content) *content = found->second.Content;
  return found->second.Digest;
}

void TDigestCache::Store(const TFileStamp& stamp, std::string digest, uint64_t build,
                         TKeptBytes content) {
  if (content && (content->Stamp != stamp || content->Digest() != digest)) content.reset();
  std::lock_guard guard(Lock);
  TEntry& entry = Entries[TFileId{stamp.Device, stamp.Inode}];
  entry = TEntry{stamp, std::move(digest), std::max(entry.LastBuild, build), std::move(content)};
}

void TDigestCache::LetGoOfUnseen(uint64_t build) {
  std::lock_guard guard(Lock);
  for (auto& [id, entry] : Entries) {
    if (entry.LastBuild < build) entry.Content.reset();
  }
}

void TDigestCache::LetGoAbove(const TKeptBudget& budget) {
  std::lock_guard guard(Lock);
  for (auto& [id, entry] : Entries) {
    // Asked again before each entry, so letting go stops once the budget is met; the digests stay.
    if (!budget.Over()) return;
    entry.Content.reset();
  }
}

void TDigestCache::EndBuild(uint64_t build) {
  std::lock_guard guard(Lock);
  std::erase_if(Entries, [build](const auto& item) { return item.second.LastBuild < build; });
}

size_t TDigestCache::Size() const {
  std::lock_guard guard(Lock);
  return Entries.size();
}

}  // namespace zv
