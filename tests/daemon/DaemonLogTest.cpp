#include <gtest/gtest.h>

#include "daemon/DaemonLog.h"

namespace zv {
namespace {

TEST(DaemonLog, NamesThatAreNotUtf8AreShownByteForByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"程序/说明.txt", "程序/说明.txt"},
      {"bad\xFF.txt", "bad\\xFF.txt"},
      {"cut\xE7\xA8", "cut\\xE7\\xA8"},
      {"smile😀", "smile😀"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(PrintableName(name), shown);
}

}  // namespace
}  // namespace zv
