#include "catalog/DigestCache.h"

#include <algorithm>

namespace zv {

bool TDigestCache::Trustworthy(const TFileStamp& before, const TFileStamp& after,
                               std::chrono::system_clock::time_point digestStart) {
  if (before != after) return false;
  const auto lastChange = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::max(before.ModifiedNs, before.ChangedNs))));
  return lastChange + kTrustMargin <= digestStart;
}

std::optional<std::string> TDigestCache::Find(const TFileStamp& stamp) const {
  std::lock_guard guard(Lock);
  const auto found = Entries.find(IdOf(stamp));
  if (found == Entries.end() || found->second.Stamp != stamp) return std::nullopt;
  return found->second.Digest;
}

void TDigestCache::Replace(TEntries entries) {
  {
    std::lock_guard guard(Lock);
    Entries.swap(entries);
  }
  // `entries` now holds the old map, freed here without the lock.
}

size_t TDigestCache::Size() const {
  std::lock_guard guard(Lock);
  return Entries.size();
}

}  // namespace zv
