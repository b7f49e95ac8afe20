#pragma once

// The attribute word that update clients read in the file list, derived from
// what Linux knows of a folder entry.
//
// Pure functions over `struct stat`, plus the stamp that tells whether a file's
// content may have changed since it was last seen. Thread-safe: no state.

#include <sys/stat.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

namespace zv {

inline constexpr int32_t faReadOnly = 0x1;
inline constexpr int32_t faHidden = 0x2;
inline constexpr int32_t faSysFile = 0x4;
inline constexpr int32_t faDirectory = 0x10;
inline constexpr int32_t faArchive = 0x20;
inline constexpr int32_t faNormal = 0x80;
inline constexpr int32_t faReparsePoint = 0x400;

// Identity and change marks of a file's content. Equal stamps mean the content
// is unchanged, unless both changes fell within one tick of the file system clock.
struct TFileStamp {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;
  int64_t ChangedNs = 0;

  friend bool operator==(const TFileStamp&, const TFileStamp&) = default;
};

TFileStamp StampOf(const struct stat& st);

// Coarser than any file system clock a release folder may sit on (FAT keeps 2 s).
inline constexpr std::chrono::seconds kStampTickMargin{2};

// Whether the file of `stamp` had last changed (content or inode) at least the
// margin before `when` (wall clock): a file read from then on cannot be written
// again within the tick of its last change, so an equal stamp later still means
// the same content.
bool SettledBefore(const TFileStamp& stamp, std::chrono::system_clock::time_point when);
// The first moment the file of `stamp` is settled.
std::chrono::system_clock::time_point SettlesAt(const TFileStamp& stamp);

// What the file list says of one entry, and whether its content can be digested.
struct TEntryFacts {
  int32_t Attr = 0;
  int64_t Size = 0;         // 0 for anything but a regular file or a link to one
  bool HasContent = false;  // a regular file, reached directly or through a link
  TFileStamp Stamp;         // of the regular file, when HasContent
};

// `linkStat` is the lstat of the entry; `targetStat` the stat of what a symbolic
// link points to, or nullptr when it points nowhere (ignored for other entries).
TEntryFacts DescribeEntry(std::string_view name, const struct stat& linkStat,
                          const struct stat* targetStat);

}  // namespace zv
