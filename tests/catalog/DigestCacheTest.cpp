/*
 * Checks when a digest may be trusted, which stamp finds it again and which entries outlive a
 * build. The trust rule is called directly with times set around one start. The other tests pass
 * handmade stamps through a cache, where each Store and Find names the build it works for.
 */
#include <gtest/gtest.h>

#include "catalog/DigestCache.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

int64_t NsOf(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(DigestCache, TrustsOnlyFilesThatSettledBeforeTheirDigest) {
  const Clock::time_point start = Clock::now();
  const TFileStamp settled{1, 2, 10, NsOf(start - 5s), NsOf(start - 5s)};
  struct Case {
    const char* What;
    TFileStamp Before;
    TFileStamp After;
    bool Trusted;
  };
  // Each variant below spoils one condition at a time, so no other check can hide a missing one.
  TFileStamp rewritten = settled;
  rewritten.ChangedNs = NsOf(start + 10ms);
  TFileStamp youngContent = settled;
  youngContent.ModifiedNs = NsOf(start - 1s);
  TFileStamp youngInode = settled;
  youngInode.ChangedNs = NsOf(start - 500ms);
  TFileStamp atMargin = settled;
  // The boundary itself counts as settled. With the cases at one and five seconds, the table fits
  // only a margin above 1 s and up to 5 s.
  atMargin.ChangedNs = atMargin.ModifiedNs = NsOf(start - TDigestCache::kTrustMargin);
  const Case cases[] = {
      {"settled long ago", settled, settled, true},
      {"exactly one margin old", atMargin, atMargin, true},
      {"changed while read", settled, rewritten, false},
      {"content written a second ago", youngContent, youngContent, false},
      {"inode changed just before", youngInode, youngInode, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TDigestCache::Trustworthy(c.Before, c.After, start), c.Trusted) << c.What;
  }
}

TEST(DigestCache, FindsOnlyTheSameStamp) {
  TDigestCache cache;
  const TFileStamp stamp{1, 2, 10, 100, 200};
  const uint64_t build = cache.BeginBuild();
  cache.Store(stamp, "digest", build);
  EXPECT_EQ(cache.Find(stamp, build), "digest");
  // Each copy differs from the stored stamp in a single field, here size 11 against 10, which must
  // be enough to miss.
  TFileStamp grown = stamp;
  grown.Size = 11;
  TFileStamp otherDevice = stamp;
  otherDevice.Device = 9;
  EXPECT_EQ(cache.Find(grown, build), std::nullopt);
  EXPECT_EQ(cache.Find(otherDevice, build), std::nullopt);
}

TEST(DigestCache, KeepsWhatTheLatestBuildSaw) {
  TDigestCache cache;
  const TFileStamp seenByAll{1, 1, 1, 1, 1};
  const TFileStamp seenByFirst{1, 2, 1, 1, 1};
  const TFileStamp seenBySecond{1, 3, 1, 1, 1};
  const uint64_t first = cache.BeginBuild();
  cache.Store(seenByAll, "all", first);
  cache.Store(seenByFirst, "first", first);
  const uint64_t second = cache.BeginBuild();  // overlaps the first
  // This lookup also marks the entry as seen by the second build; otherwise it would go when that
  // build ends.
  EXPECT_EQ(cache.Find(seenByAll, second), "all");
  cache.Store(seenBySecond, "second", second);
  cache.EndBuild(first);
  EXPECT_EQ(cache.Size(), 3u);  // the second build's entries survive the first one's end
  cache.EndBuild(second);
  // Only the entry that the second build neither found nor stored is gone: three less one.
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Find(seenByFirst, cache.BeginBuild()), std::nullopt);
}

}  // namespace
}  // namespace zv
