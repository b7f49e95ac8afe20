/*
 * Checks that a name from the wire is split into levels or refused with a reason, and that single
 * levels are judged by the same kind of text, where an empty refusal means the level is accepted.
 */
#include <gtest/gtest.h>

#include "protocol/WireName.h"
#include "support/WireNameCases.h"

namespace zv {
namespace {

TEST(WireName, LevelsOrRefusal) {
  for (const test::TWireNameCase& c : test::WireNameCases()) {
    const TWireName wire = WireNameLevels(c.Name);
    EXPECT_EQ(wire.Levels, c.Levels) << c.Name;
    EXPECT_EQ(wire.Refusal, c.Refusal) << c.Name;
  }
}

TEST(WireName, HostLevels) {
  // "C:x" is refused only as the first level, where it would name a drive.
  const struct {
    const char* Level;
    bool First;
    const char* Refusal;
  } cases[] = {
      {"name.txt", true, ""},
      {"C:x", false, ""},
      {"C:x", true, "a drive letter"},
      {"..", false, "a \"..\" level"},
      {"", false, "an empty level"},
      {"tab\there", false, "a control character or NUL in the path"},
  };
  for (const auto& c : cases) EXPECT_EQ(WireLevelRefusal(c.Level, c.First), c.Refusal) << c.Level;
}

}  // namespace
}  // namespace zv
