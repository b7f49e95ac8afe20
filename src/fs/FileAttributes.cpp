/*
 * Turns stat results into the attribute word, size and change stamp of a folder entry.
 * DescribeEntry builds all three, taking type and content from a link's target where there is one;
 * SettlesAt and SettledBefore work out from a stamp when an equal one can be relied on.
 */
#include "fs/FileAttributes.h"

#include <algorithm>

namespace zv {
namespace {

int64_t Nanoseconds(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The word of an entry that is not a link. A folder never gets the read-only bit:
// a folder installed with mode 555 must still be descended into.
int32_t WordOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return faDirectory;
  // Only the owner's write bit counts: mode 0444 gives 0x21, 0644 gives 0x20.
  if (S_ISREG(mode)) return faArchive | ((mode & S_IWUSR) ? 0 : faReadOnly);
  return faSysFile | faArchive;
}

}  // namespace

TFileStamp StampOf(const struct stat& st) {
  return TFileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<int64_t>(st.st_size), Nanoseconds(st.st_mtim),
                    Nanoseconds(st.st_ctim)};
}

std::chrono::system_clock::time_point SettlesAt(const TFileStamp& stamp) {
  // The later of the two times counts, since a modification time can be set back while the inode
  // change time still moves on: 10 s and 12 s settle at 14 s.
  const auto lastChange = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(std::max(stamp.ModifiedNs, stamp.ChangedNs))));
  return lastChange + kStampTickMargin;
}

bool SettledBefore(const TFileStamp& stamp, std::chrono::system_clock::time_point when) {
  return SettlesAt(stamp) <= when;
}

TEntryFacts DescribeEntry(std::string_view name, const struct stat& linkStat,
                          const struct stat* targetStat) {
  const bool isLink = S_ISLNK(linkStat.st_mode);
  const struct stat* content = isLink ? targetStat : &linkStat;

  TEntryFacts facts;
  if (content == nullptr) {
    facts.Attr = faReparsePoint | faArchive;  // a link that points nowhere
  } else {
    // A link to a folder yields 0x410, with Size left at 0 and no stamp.
    facts.Attr = WordOfMode(content->st_mode) | (isLink ? faReparsePoint : 0);
    if (S_ISREG(content->st_mode)) {
      facts.HasContent = true;
      facts.Size = content->st_size;
      facts.Stamp = StampOf(*content);
    }
  }
  if (name.starts_with('.')) facts.Attr |= faHidden;
  if (facts.Attr == 0) facts.Attr = faNormal;
  return facts;
}

}  // namespace zv
