#include <gtest/gtest.h>

#include "daemon/ZvudOptions.h"

namespace zv {
namespace {

TEST(ZvudOptions, VersionTextHasFourPlainNumbers) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0.0.0.0", "0.0.0.0"},     {"1.2.3.4", "1.2.3.4"},  {"1.02.3.4", "1.2.3.4"},
      {"-1.0.0.0", "-1.0.0.0"},   {"1.2.3", std::nullopt}, {"1.2.3.4.5", std::nullopt},
      {"1.x.3.4", std::nullopt},  {"", std::nullopt},      {"1..3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
  };
  for (const auto& [given, text] : cases) EXPECT_EQ(VersionText(given), text) << given;
}

}  // namespace
}  // namespace zv
