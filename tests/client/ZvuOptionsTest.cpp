/*
 * Checks which command lines the zvu option parser accepts and what it makes of them. Each case
 * passes through one helper that lays the words out as main would receive them; the parser then
 * gives either the options or nothing, with exit code 2 for a usage error and 0 for help.
 */
#include <gtest/gtest.h>

#include "client/ZvuOptions.h"

namespace zv {
namespace {

using namespace std::chrono_literals;

// Takes the words by value, as argv points into their writable storage. The program name goes in
// first, because an insertion after the pointers were taken could move the strings.
std::optional<TZvuOptions> Parse(std::vector<std::string> words, int& exitCode) {
  words.insert(words.begin(), "zvu");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return ParseZvuOptions(static_cast<int>(argv.size()), argv.data(), exitCode);
}

TEST(ZvuOptions, CommandsAndTheirOptions) {
  int exitCode = -1;
  const auto list = Parse({"list", "server", "--raw"}, exitCode);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Command, TZvuCommand::List);
  EXPECT_EQ(list->Server, (TServerAddress{"server", 9000}));
  EXPECT_TRUE(list->Raw);
  // The default when no time-out is given, just as 9000 is the port when the address names none.
  EXPECT_EQ(list->Limits.ReadTimeout, 10000ms);

  // The time-out may stand before or after the command.
  for (const auto& words :
       {std::vector<std::string>{"--timeout-ms", "250", "get", "h:1", "a\\b"},
        std::vector<std::string>{"get", "h:1", "a\\b", "--timeout-ms", "250"}}) {
    const auto get = Parse(words, exitCode);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->Command, TZvuCommand::Get);
    EXPECT_EQ(get->Server, (TServerAddress{"h", 1}));
    EXPECT_EQ(get->Name, "a\\b");
    EXPECT_EQ(get->Output, "");
    EXPECT_EQ(get->Limits.ConnectTimeout, 250ms);
    EXPECT_EQ(get->Limits.ReadTimeout, 250ms);
  }

  const auto sync = Parse({"sync", "[::1]:9001", "dir", "--delete", "--dry-run"}, exitCode);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->Command, TZvuCommand::Sync);
  EXPECT_EQ(sync->Folder, "dir");
  EXPECT_TRUE(sync->Delete && sync->DryRun);

  const auto verify = Parse({"verify", "h", "dir", "--extra"}, exitCode);
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->Command, TZvuCommand::Verify);
  EXPECT_TRUE(verify->Extra);
  EXPECT_FALSE(verify->Delete);
}

TEST(ZvuOptions, UsageErrorsAndHelp) {
  const std::vector<std::string> errors[] = {
      {},
      {"list"},
      {"list", "h:99999"},
      {"sync", "h"},
      {"verify", "h", "d", "--delete"},
      {"list", "h", "extra"},
      {"list", "h", "--timeout-ms", "-5"},
  };
  for (const auto& words : errors) {
    // Neither 0 nor 2, so the check below shows that the parser set the code itself.
    int exitCode = -1;
    EXPECT_FALSE(Parse(words, exitCode)) << testing::PrintToString(words);
    EXPECT_EQ(exitCode, 2) << testing::PrintToString(words);
  }
  int exitCode = -1;
  EXPECT_FALSE(Parse({"sync", "--help"}, exitCode));
  EXPECT_EQ(exitCode, 0);
}

}  // namespace
}  // namespace zv
