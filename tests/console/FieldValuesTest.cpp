/*
 * Pins down how typed text becomes a port number, how an error message is finished for display,
 * and which file yields a version stamp. The functions are called directly, without a window.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "console/FieldValues.h"
#include "console/FileVersion.h"
#include "platform/Process.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

// Letters are skipped, so 9a0b0 is 900; a minus or parentheses negate. Halves go to the even
// neighbour: 1.5 and 2.5 both give 2. Without a digit there is no value.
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
      {"5.", 5},
      {".5", 0},
      {".6", 1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(PortFieldValue(text), value) << text;
}

// Too large a number stops at 2147483647, and a negative one at -2147483647, not one lower.
TEST(FieldValues, PortFieldReadsNumbersOfAnyLengthWithoutRaising) {
  // Past about 309 digits no double holds the number; a pasted text can be that long.
  const std::string nines(400, '9');
  const std::string tiny = "0." + std::string(400, '0') + "7";
  const std::pair<std::string, std::optional<int>> cases[] = {
      {nines, 2147483647},
      {"-" + nines, -2147483647},
      {"(" + nines + ")", -2147483647},
      {nines + ".5", 2147483647},
      {"x" + nines + "y", 2147483647},
      {std::string(400, '0') + "8", 8},
      {tiny, 0},
      {"-" + tiny, 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(PortFieldValue(text), value) << text;
}

// A closing parenthesis, full stop or exclamation mark stays last; other endings, and empty text,
// gain a full stop.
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

// Another file and a missing one both give an empty string, not an error.
TEST(FileVersion, StampOfThisProgramOnly) {
  EXPECT_EQ(GetFileVersionStr(ExecutablePath()), "1.0.0.0");
  test::TTempFolder tmp;
  EXPECT_EQ(GetFileVersionStr(tmp.Write("other", "x")), "");
  EXPECT_EQ(GetFileVersionStr(tmp / "missing"), "");
}

}  // namespace
}  // namespace zv
