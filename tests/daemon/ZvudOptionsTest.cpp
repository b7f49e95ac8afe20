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

TEST(ZvudOptions, ListenAddressIsAnIpAddressAndAPort) {
  struct TCase {
    const char* Given;
    std::optional<std::pair<std::string, uint16_t>> Address;
  };
  const TCase cases[] = {
      {"127.0.0.1:9101", {{"127.0.0.1", 9101}}},
      {"0.0.0.0:0", {{"0.0.0.0", 0}}},
      {"[::1]:9101", {{"::1", 9101}}},
      {"[::]:65535", {{"::", 65535}}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:91x", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"9101", std::nullopt},
      {":9101", std::nullopt},
      {"localhost:9101", std::nullopt},
      {"::1:9101", std::nullopt},
      {"[127.0.0.1]:9101", std::nullopt},
      {"[::1:9101", std::nullopt},
      {"127.0.0.1 :9101", std::nullopt},
  };
  for (const TCase& c : cases) {
    const std::optional<TListenAddress> address = ListenAddressFrom(c.Given);
    ASSERT_EQ(address.has_value(), c.Address.has_value()) << c.Given;
    if (!address) continue;
    EXPECT_EQ(address->Host, c.Address->first) << c.Given;
    EXPECT_EQ(address->Port, c.Address->second) << c.Given;
  }
}

}  // namespace
}  // namespace zv
