/*
 * Checks the listing of a folder on the host: the attribute word of each kind of entry, the facts
 * of a link, and the difference between a folder that cannot be listed (no value) and an entry
 * that cannot be examined (word -1).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "fs/FolderSource.h"
#include "support/TempFolder.h"
#include "support/Unprivileged.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using test::TTempFolder;

// Keyed by name, so the order of the listing does not matter.
std::map<std::string, int32_t> WordsOf(const std::vector<TFolderEntry>& entries) {
  std::map<std::string, int32_t> words;
  for (const auto& entry : entries) words[entry.Name] = entry.Facts.Attr;
  return words;
}

TEST(FolderSource, ListsEveryEntryWithItsFacts) {
  TTempFolder tmp;
  tmp.Write("a.txt", "abc");
  tmp.Write(".hidden", "");
  tmp.MakeFolder("sub");
  fs::create_symlink("a.txt", tmp / "link");
  fs::create_directory_symlink("sub", tmp / "dirlink");
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0644), 0);

  const auto entries = THostFolderSource().List(tmp.Path().string());
  ASSERT_TRUE(entries.has_value());
  // The words are sums of bits: a link has 0x400 on top of its target's word, so 0x20 becomes
  // 0x420 and a folder's 0x10 becomes 0x410.
  EXPECT_THAT(WordsOf(*entries), testing::UnorderedElementsAre(
                                     testing::Pair("a.txt", 0x20), testing::Pair(".hidden", 0x22),
                                     testing::Pair("sub", 0x10), testing::Pair("link", 0x420),
                                     testing::Pair("dirlink", 0x410), testing::Pair("pipe", 0x24)));
  for (const auto& entry : *entries) {
    if (entry.Name == "link") {
      // The size is that of the target's content, "abc"; the link's own text, "a.txt", would give
      // 5.
      EXPECT_EQ(entry.Facts.Size, 3);
      EXPECT_TRUE(entry.Facts.HasContent);
    }
  }
}

TEST(FolderSource, MissingOrNonFolderCannotBeListed) {
  TTempFolder tmp;
  EXPECT_FALSE(THostFolderSource().List(tmp / "missing").has_value());
  EXPECT_FALSE(THostFolderSource().List(tmp.Write("file", "x")).has_value());
}

TEST(FolderSource, EntryOfAFolderThatCannotBeSearchedHasWordMinusOne) {
  TTempFolder tmp;
  tmp.Write("blind/inside.txt", "x");
  // Read without search permission lets the names be listed but not the entries be examined.
  fs::permissions(tmp / "blind",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string words = test::RunUnprivileged([&] {
    const auto entries = THostFolderSource().List(tmp / "blind");
    if (!entries) return std::string("unlisted");
    std::string text;
    for (const auto& entry : *entries) text += entry.Name + "=" + std::to_string(entry.Facts.Attr);
    return text;
  });
  EXPECT_EQ(words, "inside.txt=-1");
}

}  // namespace
}  // namespace zv
