#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/ZvudOptions.h"
#include "support/TempFolder.h"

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

// The settings file's key, and the command line over it either way.
TEST(ZvudOptions, ProxyProtocolFromTheFileOrTheCommandLine) {
  test::TTempFolder tmp;
  struct Case {
    const char* FileLine;  // appended to the settings section
    std::vector<std::string> Arguments;
    bool ProxyProtocol;
  };
  const Case cases[] = {
      {"", {}, false},
      {"ProxyProtocol=1", {}, true},
      {"ProxyProtocol=0", {}, false},
      {"ProxyProtocol=yes", {}, false},  // unreadable, as any integer key: the default
      {"", {"--proxy-protocol"}, true},
      {"ProxyProtocol=1", {"--no-proxy-protocol"}, false},
      {"ProxyProtocol=0", {"--proxy-protocol"}, true},
  };
  for (const Case& c : cases) {
    const std::string config =
        tmp.Write("UpgradeServer.ini", std::string("[ZelvaneUpgradeServer]\n") + c.FileLine + "\n");
    std::vector<std::string> arguments{"zvud", "--config", config};
    arguments.insert(arguments.end(), c.Arguments.begin(), c.Arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    int exitCode = -1;
    const auto options = ParseZvudOptions(static_cast<int>(argv.size()), argv.data(), exitCode);
    ASSERT_TRUE(options) << c.FileLine;
    EXPECT_EQ(LoadZvudSettings(*options).ProxyProtocol, c.ProxyProtocol)
        << c.FileLine << " " << testing::PrintToString(c.Arguments);
  }
}

}  // namespace
}  // namespace zv
