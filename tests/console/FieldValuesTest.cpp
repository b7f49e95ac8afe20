#include <gtest/gtest.h>

#include <fstream>

#include "console/FieldValues.h"
#include "console/FileVersion.h"
#include "platform/Process.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

TEST(FieldValues, PortFieldReadsTheNumberItsTextSpells) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"9000", 9000},
      {"70000", 70000},
      {"0", 0},
      {"-5", -5},
      {"(5)", -5},
      {"9a0b0", 900},
      {"1.5", 2},
      {"2.5", 2},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"99999999999", 2147483647},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(PortFieldValue(text), value) << text;
}

TEST(FieldValues, ErrorBoxTextEndsWithAFullStop) {
  const std::pair<const char*, const char*> cases[] = {
      {"List index out of bounds (3)", "List index out of bounds (3)"},
      {"Unable to write to /etc/a.ini", "Unable to write to /etc/a.ini."},
      {"done.", "done."},
      {"wow!", "wow!"},
      {"说明", "说明."},
      {"", "."},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(ErrorBoxText(text), shown) << text;
}

TEST(FileVersion, StampOfThisProgramOnly) {
  EXPECT_EQ(GetFileVersionStr(ExecutablePath()), "1.0.0.0");
  test::TTempFolder tmp;
  EXPECT_EQ(GetFileVersionStr(tmp.Write("other", "x")), "");
  EXPECT_EQ(GetFileVersionStr(tmp / "missing"), "");
}

}  // namespace
}  // namespace zv
