#include "catalog/DigestCache.h"

#include <algorithm>

namespace zv {

bool TDigestCache::Trustworthy(const TFileStamp& scanned, const TFileStamp& opened,
                               std::chrono::system_clock::time_point digestStart) {
  if (scanned != opened) return false;
  const auto lastChange = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::max(scanned.ModifiedNs, scanned.ChangedNs))));
  return lastChange + kTrustMargin <= digestStart;
}

uint64_t TDigestCache::BeginBuild() {
  std::lock_guard guard(Lock);
  return ++LastBuildStarted;
}

std::optional<std::string> TDigestCache::Find(const TFileStamp& stamp, uint64_t build,
                                              TKeptBytes* content) {
  std::lock_guard guard(Lock);
  const auto found = Entries.find(TFileId{stamp.Device, stamp.Inode});
  if (found == Entries.end() || found->second.Stamp != stamp) return std::nullopt;
  found->second.LastBuild = std::max(found->second.LastBuild, build);
  if (content) *content = found->second.Content;
  return found->second.Digest;
}

void TDigestCache::Store(const TFileStamp& stamp, std::string digest, uint64_t build,
                         TKeptBytes content) {
  std::lock_guard guard(Lock);
  TEntry& entry = Entries[TFileId{stamp.Device, stamp.Inode}];
  entry = TEntry{stamp, std::move(digest), std::max(entry.LastBuild, build), std::move(content)};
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
