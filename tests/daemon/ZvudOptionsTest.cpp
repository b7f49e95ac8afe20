/*
 * Checks how zvud turns a command line and a settings file into the settings it runs with, without
 * starting the daemon. Most tests write a small settings file through ParseOverFile, which calls
 * ParseZvudOptions, and pass the resulting options to LoadZvudSettings. The two steps refuse input
 * in different ways: a bad argument gives no options, exit code 2 and a reason on standard error,
 * while a refused value in the file lets the parse succeed and makes the load throw
 * std::invalid_argument. One test compares its cases with the table of Directives(), so a key
 * added there needs a case here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/ZvudOptions.h"
#include "settings/Directives.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

// zvud's options for `arguments` over a settings file of `tmp` whose section
// holds `fileLine`.
std::optional<TZvudOptions> ParseOverFile(test::TTempFolder& tmp, const std::string& fileLine,
                                          const std::vector<std::string>& given, int& exitCode) {
  // The file has the same name at each call, so a call replaces the settings of the one before.
  // The tests load the options of one case before they parse the next. An empty `fileLine` leaves
  // a section without keys, which gives the defaults.
  const std::string config =
      tmp.Write("UpgradeServer.ini", "[ZelvaneUpgradeServer]\n" + fileLine + "\n");
  std::vector<std::string> arguments{"zvud", "--config", config};
  arguments.insert(arguments.end(), given.begin(), given.end());
  // These pointers lead into the strings of `arguments`, so that vector must not grow or change
  // once they are taken, and it has to live until the parse returns.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  return ParseZvudOptions(static_cast<int>(argv.size()), argv.data(), exitCode);
}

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
  // The key alone, the switch alone, and then each switch against a file that says the opposite.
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
    int exitCode = -1;
    const auto options = ParseOverFile(tmp, c.FileLine, c.Arguments, exitCode);
    // An ASSERT, because the next line dereferences the options.
    ASSERT_TRUE(options) << c.FileLine;
    EXPECT_EQ(LoadZvudSettings(*options).ProxyProtocol, c.ProxyProtocol)
        << c.FileLine << " " << testing::PrintToString(c.Arguments);
  }
}

// The budget of kept bytes is a size written as the rates are; one in the file
// that cannot be read fails the start, naming the key, rather than keeping some
// amount of memory the administrator did not mean.
TEST(ZvudOptions, KeptBytesIsASize) {
  test::TTempFolder tmp;
  struct Case {
    const char* FileLine;
    std::vector<std::string> Arguments;
    std::optional<uint64_t> Bytes;  // nullopt: the start fails
  };
  // Units are decimal: 1.5MB is 1500000 bytes and 1kB is 1000, not 1024. A bare number is in
  // bytes, and blanks around it are ignored. Mbit is refused because it counts bits. The 2GB case
  // shows that the command line wins over the file.
  const Case cases[] = {
      {"", {}, 32'000'000},
      {"KeptBytes=0", {}, 0},
      {"KeptBytes=1.5MB", {}, 1'500'000},
      {"KeptBytes= 4096 ", {}, 4096},
      {"KeptBytes=2GB", {"--kept-bytes", "1kB"}, 1000},
      {"KeptBytes=lots", {}, std::nullopt},
      {"KeptBytes=8Mbit", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.FileLine) + " " + testing::PrintToString(c.Arguments));
    int exitCode = -1;
    const auto options = ParseOverFile(tmp, c.FileLine, c.Arguments, exitCode);
    // The parse succeeds even for the cases that must fail: a bad value in the file is refused by
    // the load.
    ASSERT_TRUE(options);
    try {
      // Both outcomes are checked. A value loaded where a failure was expected differs from
      // nullopt and fails here; an exception where a size was expected fails in the handler.
      EXPECT_EQ(LoadZvudSettings(*options).KeptBytes, c.Bytes);
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(c.Bytes, std::nullopt);
      EXPECT_THAT(error.what(), testing::StartsWith("KeptBytes: \""));
    }
  }
}

// The trusted balancers: the settings file's key, the command line over it, the
// default, and what is refused (on the command line a usage error, in the file a
// failed start rather than a silent fall-back to some other set of peers).
TEST(ZvudOptions, ProxyFromTheFileOrTheCommandLine) {
  test::TTempFolder tmp;
  // Trusted and Reason go together: Reason is looked at only when the input is refused, so
  // accepted cases leave it empty.
  struct Case {
    const char* FileLine;
    std::vector<std::string> Arguments;
    const char* Trusted;  // as logged; nullptr: refused
    const char* Reason = "";
  };
  const Case cases[] = {
      {"", {}, "127.0.0.0/8, ::1"},
      {"ProxyFrom=", {}, "127.0.0.0/8, ::1"},
      {"ProxyFrom=10.0.0.5, 10.1.0.0/16", {}, "10.0.0.5, 10.1.0.0/16"},
      {"ProxyFrom=10.0.0.5",
       {"--proxy-from", "2001:db8::/48,127.0.0.1"},
       "2001:db8::/48, 127.0.0.1"},
      {"ProxyFrom=not-an-address", {"--proxy-from", "10.0.0.5"}, "10.0.0.5"},
      {"ProxyFrom=10.0.0.1/8", {}, nullptr, "ProxyFrom: \"10.0.0.1/8\": bits are set"},
      {"ProxyFrom=balancer.example", {}, nullptr, "not an IPv4 or IPv6 address"},
      {"", {"--proxy-from", "10.0.0.0/8,"}, nullptr, "an empty entry"},
      {"", {"--proxy-from", "10.0.0.0/40"}, nullptr, "from 0 to 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.FileLine) + " " + testing::PrintToString(c.Arguments));
    int exitCode = -1;
    // The usage message goes to standard error. GoogleTest allows one capture at a time, so it is
    // ended right after the parse, before any check or `continue` can leave this round of the
    // loop.
    testing::internal::CaptureStderr();
    const auto options = ParseOverFile(tmp, c.FileLine, c.Arguments, exitCode);
    const std::string usage = testing::internal::GetCapturedStderr();
    // Refused on the command line: there are no options to load, so the exit code and the captured
    // message are checked instead.
    if (!options) {
      EXPECT_EQ(c.Trusted, nullptr);
      EXPECT_EQ(exitCode, 2);
      EXPECT_THAT(usage, testing::HasSubstr(c.Reason));
      continue;
    }
    try {
      EXPECT_EQ(AddressPrefixesText(LoadZvudSettings(*options).ProxyFrom),
                c.Trusted ? c.Trusted : "(refused)");
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(c.Trusted, nullptr);
      EXPECT_THAT(error.what(), testing::HasSubstr(c.Reason));
    }
  }
}

// An IPv6 address needs brackets because it has colons of its own: "::1:9101" could be read as an
// address without a port. Brackets around an IPv4 address are refused, as are host names such as
// localhost. The port must be there and lie from 0 to 65535.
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
    // Compares first whether there is an address at all. After that, an address that was read
    // means an expected one exists too, so both can be dereferenced below.
    ASSERT_EQ(address.has_value(), c.Address.has_value()) << c.Given;
    if (!address) continue;
    EXPECT_EQ(address->Host, c.Address->first) << c.Given;
    EXPECT_EQ(address->Port, c.Address->second) << c.Given;
  }
}

// There is no default label, so that a compiler can warn when a mode is added without a name here.
// The last return is reached only by a value outside the listed modes.
const char* WatchModeName(TWatchMode mode) {
  switch (mode) {
    case TWatchMode::Auto:
      return "auto";
    case TWatchMode::Events:
      return "events";
    case TWatchMode::Poll:
      return "poll";
  }
  return "?";
}

// A rate as the file writes it, "0" for none.
std::string BudgetRateText(uint64_t rate) { return rate == 0 ? "0" : RateText(rate); }

std::string WithoutBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

// Every key of the settings table is read: written with a value other than its
// default it changes what a start uses, and missing it has the table's default.
TEST(ZvudOptions, EveryKeyOfTheTableIsRead) {
  // `Used` turns the setting a key controls back into text as the file would write it. That text
  // is compared with the table's default and with Value, so Value must be written in the form that
  // comes back, such as 500kB and not 0.5MB.
  struct Case {
    const char* Key;
    const char* Value;
    std::function<std::string(const TZvudSettings&)> Used;
  };
  const Case cases[] = {
      {"ServicePort", "9100", [](const auto& s) { return std::to_string(s.Port); }},
      {"ReleasePath", "/srv/zelvane/release", [](const auto& s) { return s.ReleaseDir; }},
      {"UpgradeType", "1", [](const auto& s) { return std::to_string(s.UpgradeType); }},
      {"AppVersion", "2.0.0.5", [](const auto& s) { return s.AppVersion; }},
      {"SendTimeout", "60", [](const auto& s) { return std::to_string(s.SendTimeout); }},
      {"RequestTimeout", "7", [](const auto& s) { return std::to_string(s.RequestTimeout); }},
      {"WatchMode", "poll", [](const auto& s) { return std::string(WatchModeName(s.Watch)); }},
      {"PollSeconds", "9", [](const auto& s) { return std::to_string(s.PollSeconds); }},
      {"ProxyProtocol", "1", [](const auto& s) { return std::to_string(s.ProxyProtocol); }},
      {"ProxyFrom", "10.0.0.5",
       [](const auto& s) { return WithoutBlanks(AddressPrefixesText(s.ProxyFrom)); }},
      {"Metrics", "[::1]:9101",
       [](const auto& s) { return s.Metrics ? ListenAddressText(*s.Metrics) : std::string(); }},
      {"KeptBytes", "500kB", [](const auto& s) { return BudgetRateText(s.KeptBytes); }},
      {"CandidatePath", "/srv/zelvane/next", [](const auto& s) { return s.Rollout.CandidatePath; }},
      // Empty stands for the application's version.
      {"CandidateVersion", "3.0.0.1",
       [](const auto& s) {
         // Without the key the candidate has the application's version, while the table's default
         // is empty. Equal versions are therefore shown as empty text, and a Value that equalled
         // the default AppVersion could not be told from a missing key.
         const std::string& version = s.Rollout.CandidateVersion;
         return version == s.AppVersion ? std::string() : version;
       }},
      {"RolloutPercent", "12.5", [](const auto& s) { return SharePercentText(s.Rollout.Share); }},
      {"RolloutFirst", "10.20.0.0/16",
       [](const auto& s) { return WithoutBlanks(AddressPrefixesText(s.Rollout.First)); }},
      {"RolloutSchedule", "2026-12-14T01:00:00Z 5",
       [](const auto& s) { return RolloutScheduleText(s.Rollout.Schedule); }},
      {"MaxRate", "100MB", [](const auto& s) { return BudgetRateText(s.Budgets.MaxRate); }},
      {"ClientRate", "2500kB", [](const auto& s) { return BudgetRateText(s.Budgets.ClientRate); }},
      {"SiteRates", "10.1.0.0/16 20MB",
       [](const auto& s) { return SiteRatesText(s.Budgets.Sites); }},
      {"MaxTransfers", "20", [](const auto& s) { return std::to_string(s.Budgets.MaxTransfers); }},
      {"TurnHold", "5", [](const auto& s) { return std::to_string(s.Budgets.TurnHold); }},
      {"MirrorListen", "0.0.0.0:9443",
       [](const auto& s) { return s.MirrorListen ? ListenAddressText(*s.MirrorListen) : ""; }},
  };
  std::set<std::string> tested;
  for (const Case& c : cases) tested.insert(c.Key);
  std::set<std::string> table;
  for (const TDirective& key : Directives()) table.insert(std::string(key.Name));
  // Fails both for a key of the table without a case and for a case whose key the table lacks. It
  // must stop the test, because the search below dereferences its result without checking that a
  // case was found.
  ASSERT_EQ(tested, table) << "each key of the table needs its case here";

  test::TTempFolder tmp;
  int exitCode = -1;
  const auto defaults = ParseOverFile(tmp, "", {}, exitCode);
  ASSERT_TRUE(defaults);
  // Loaded once, before the loop replaces the settings file with one that holds a single key.
  const TZvudSettings byDefault = LoadZvudSettings(*defaults);
  for (const TDirective& key : Directives()) {
    const Case& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& each) { return key.Name == each.Key; });
    // Keeps the default in the table and the one the program really uses from drifting apart.
    EXPECT_EQ(c.Used(byDefault), key.Default) << key.Name;
    const auto options = ParseOverFile(tmp, std::string(key.Name) + "=" + c.Value, {}, exitCode);
    ASSERT_TRUE(options);
    // The file holds this key alone, so the value can have come from nowhere else.
    EXPECT_EQ(c.Used(LoadZvudSettings(*options)), c.Value) << key.Name;
  }
}

// What the command line refuses, and why; a usage error is exit code 2 (the
// process test in ZvudTest.cpp shows the code reaches the shell).
TEST(ZvudOptions, UsageErrorsSayWhy) {
  struct Case {
    std::vector<std::string> Arguments;
    const char* Reason;
  };
  // Each reason is a fragment of the message, often just the option's name, so the rest of the
  // wording can change. The limits are tried just outside: 100.01 percent, a prefix of 33 bits,
  // port 65536, 0 seconds between polls. The schedule is refused because its second step, on the
  // 14th, lies before its first, on the 15th.
  const Case cases[] = {
      {{"--release-dir"}, "--release-dir: 1 required"},
      {{"--port", "abc"}, "--port"},
      {{"--app-version", "1.2.3"}, "four numbers joined by"},
      {{"--upgrade-type", "2"}, "--upgrade-type"},
      {{"--unknown"}, "--unknown"},
      {{"--watch", "sometimes"}, "--watch"},
      {{"--poll-seconds", "0"}, "--poll-seconds"},
      {{"--send-timeout", "-1"}, "--send-timeout"},
      {{"--proxy-protocol", "--proxy-from", "10.0.0.0/33"}, "from 0 to 32"},
      {{"--proxy-protocol", "--proxy-from", "127.0.0.1,"}, "an empty entry"},
      {{"--metrics", "9101"}, "HOST:PORT expected"},
      {{"--metrics", "localhost:9101"}, "HOST:PORT expected"},
      {{"--metrics", "127.0.0.1:65536"}, "HOST:PORT expected"},
      {{"--metrics"}, "--metrics"},
      {{"--access-log", ""}, "a file name or \"-\" expected"},
      {{"--access-log"}, "--access-log"},
      {{"--rollout-percent", "100.01"}, "is more than 100"},
      {{"--rollout-percent", "5.125"}, "has more than two decimals"},
      {{"--rollout-schedule", "2026-12-14T09:00 5"}, "has no offset from UTC"},
      {{"--rollout-schedule", "2026-12-15T09:00Z 5, 2026-12-14T09:00Z 25"},
       "step 2 is not after step 1"},
      {{"--rollout-first", "10.0.0.0/40"}, "--rollout-first"},
      {{"--candidate-version", "2.0.0"}, "--candidate-version"},
      {{"--client", "10.0.0.1"}, "--client requires --check"},
      {{"--check", "--client", "10.0.0.0/8"}, "is a prefix, not one address"},
      {{"--max-rate", "fast"}, "is not a rate"},
      {{"--max-rate", "-5MB"}, "is not a rate"},
      {{"--client-rate", "800M"}, "has no unit of rate"},
      {{"--site-rates", "10.1.0.0/16"},
       "entry 1: \"10.1.0.0/16\" is not a prefix, a blank and a rate"},
      {{"--site-rates", "10.1.0.0/33 1MB"}, "entry 1"},
      {{"--max-transfers", "-1"}, "is not a count"},
      {{"--turn-hold", "2s"}, "is not a number of seconds"},
      {{"--kept-bytes", "32Mbit"}, "is not a size"},
      {{"--kept-bytes", "32MB/s"}, "is not a size"},
      {{"--kept-bytes", "32M"}, "is not a size"},
      {{"--kept-bytes", "-1"}, "is not a size"},
  };
  test::TTempFolder tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Arguments));
    int exitCode = -1;
    testing::internal::CaptureStderr();
    // The settings file has no keys, so the refusal can only come from the arguments.
    const auto options = ParseOverFile(tmp, "", c.Arguments, exitCode);
    const std::string usage = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(options);
    // The code starts as -1, so a 2 shows that the parser has set it.
    EXPECT_EQ(exitCode, 2);
    EXPECT_THAT(usage, testing::HasSubstr(c.Reason));
  }
}

}  // namespace
}  // namespace zv
