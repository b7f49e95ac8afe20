/*
 * Feeds hand-built stat records to DescribeEntry and StampOf, so no file, device or link has to
 * exist on disk. One table fixes the attribute word, size and content flag for each kind of entry;
 * a second test changes one time at a time and expects a different stamp.
 */
#include <gtest/gtest.h>

#include "fs/FileAttributes.h"

namespace zv {
namespace {

struct stat StatOf(mode_t mode, off_t size = 0) {
  // Zeroing every field keeps inode and times equal between calls, which the stamp comparisons
  // rely on.
  struct stat st {};
  st.st_mode = mode;
  st.st_size = size;
  return st;
}

TEST(FileAttributes, WordOfEachKindOfEntry) {
  const struct stat file = StatOf(S_IFREG | 0644, 7);
  const struct stat readOnly = StatOf(S_IFREG | 0444, 7);
  const struct stat folder = StatOf(S_IFDIR | 0755);
  const struct stat lockedFolder = StatOf(S_IFDIR | 0555);
  const struct stat fifo = StatOf(S_IFIFO | 0644);
  const struct stat device = StatOf(S_IFCHR | 0644);
  const struct stat link = StatOf(S_IFLNK | 0777, 12);
  struct Case {
    const char* Name;
    const struct stat& Link;
    // Null for an entry that is no link, and for a link whose target is missing.
    const struct stat* Target;
    int32_t Attr;
    int64_t Size;
    bool HasContent;
  };
  // The bits add up: "to-read-only" is 0x400 for the link, 0x20 for the file and 0x01 for the
  // missing write permission, giving 0x421. Size comes from the target, so "dangling" reports 0,
  // not the link's own 12.
  const Case cases[] = {
      {"file", file, nullptr, 0x20, 7, true},
      {"notes.txt", readOnly, nullptr, 0x21, 7, true},
      {".hidden", file, nullptr, 0x22, 7, true},
      {"folder", folder, nullptr, 0x10, 0, false},
      {"mode555", lockedFolder, nullptr, 0x10, 0, false},
      {".git", folder, nullptr, 0x12, 0, false},
      {"fifo", fifo, nullptr, 0x24, 0, false},
      {"tty", device, nullptr, 0x24, 0, false},
      {"to-file", link, &file, 0x420, 7, true},
      {"to-read-only", link, &readOnly, 0x421, 7, true},
      {"to-folder", link, &folder, 0x410, 0, false},
      {"dangling", link, nullptr, 0x420, 0, false},
      {".to-folder", link, &folder, 0x412, 0, false},
  };
  for (const Case& c : cases) {
    const TEntryFacts facts = DescribeEntry(c.Name, c.Link, c.Target);
    EXPECT_EQ(facts.Attr, c.Attr) << c.Name;
    EXPECT_EQ(facts.Size, c.Size) << c.Name;
    EXPECT_EQ(facts.HasContent, c.HasContent) << c.Name;
  }
}

TEST(FileAttributes, StampFollowsEveryChangeMark) {
  struct stat st = StatOf(S_IFREG | 0644, 10);
  st.st_ino = 5;
  const TFileStamp original = StampOf(st);
  st.st_mtim.tv_nsec = 1;
  EXPECT_NE(StampOf(st), original);
  st = StatOf(S_IFREG | 0644, 10);
  // Must match the original's inode again, or the stamps would differ even if the change time were
  // ignored.
  st.st_ino = 5;
  st.st_ctim.tv_sec = 1;
  EXPECT_NE(StampOf(st), original);
}

}  // namespace
}  // namespace zv
