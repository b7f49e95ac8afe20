/*
 * Pins the text form of a file list: its line ends, the names it can carry and the bytes of its
 * paths.
 */
#include <gtest/gtest.h>

#include "catalog/FileListText.h"

namespace zv {
namespace {

TEST(FileListText, HeaderAndLinesEndInCrLf) {
  EXPECT_EQ(FileListHeaderLine(1, "2.0.0.5"), "1,2.0.0.5");
  EXPECT_EQ(FileListHeaderLine(-3, ""), "-3,");
  EXPECT_EQ(JoinFileListLines({"0,0.0.0.0"}), "0,0.0.0.0\r\n");
  // An empty line still gets its CR LF, while no lines at all give empty text.
  EXPECT_EQ(JoinFileListLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_EQ(JoinFileListLines({}), "");
}

TEST(FileListText, NamesAClientCanUse) {
  const std::pair<const char*, bool> cases[] = {
      {"readme.txt", true}, {"说明.txt", true},     {".hidden", true},
      {"a|b", false},       {"back\\slash", false}, {"line\nbreak", false},
      {"cr\r", false},      {"smile😀", false},      {"\xFF\xFEname", false},
  };
  for (const auto& [name, usable] : cases) EXPECT_EQ(ClientCanName(name), usable) << name;
}

TEST(FileListText, PathsUseBackslashesInCp936) {
  EXPECT_EQ(ListPathOf("a/b/c.txt"), "a\\b\\c.txt");
  // Each Chinese character becomes two bytes, and the separator between them a single backslash.
  EXPECT_EQ(ListPathOf("程序/说明.txt"), "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt");
}

}  // namespace
}  // namespace zv
