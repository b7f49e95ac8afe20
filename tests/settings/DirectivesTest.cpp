// The table of directives: its rows are whole and distinct, each parser takes
// its good inputs and refuses its bad ones, the defaults read back, and no file
// of src/ but the table spells a key or an option.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "settings/Directives.h"
#include "support/Refusal.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

using test::RefusalOf;

TEST(Directives, RowsAreWholeAndDistinct) {
  std::set<std::string_view> names, options;
  std::set<const void*> fields;
  for (const TDirective& directive : Directives()) {
    SCOPED_TRACE(std::string(directive.Name));
    EXPECT_TRUE(names.insert(directive.Name).second);
    EXPECT_TRUE(options.insert(directive.Option).second);
    EXPECT_TRUE(fields.insert(directive.Value.Field).second) << "two keys fill one field";
    EXPECT_TRUE(directive.Option.starts_with("--"));
    EXPECT_FALSE(directive.Help.empty());
    EXPECT_EQ(directive.Help.find('\n'), std::string_view::npos) << "help is one line";
    EXPECT_NE(directive.Value.Store, nullptr);
    EXPECT_NE(directive.Value.Show, nullptr);
    EXPECT_EQ(DirectiveNamed(directive.Name), &directive);
    EXPECT_EQ(&DirectiveFilling(directive.Value.Field), &directive);
    // The file's wider form fills the same field.
    if (directive.AsStored.Store) {
      EXPECT_EQ(directive.AsStored.Field, directive.Value.Field);
    }
  }
  const TDirective& percent = DirectiveOf<&TSettings::Rollout, &TRolloutSettings::Share>();
  EXPECT_EQ(&percent, DirectiveNamed("RolloutPercent"));
  EXPECT_EQ(DirectiveNamed("NoSuchKey"), nullptr);
}

// Each default is a value its parser takes, and what is shown of it reads back
// as the same value; the budgets made by hand start from the table's.
TEST(Directives, DefaultsReadBack) {
  const TSettings& defaults = DefaultSettings();
  for (const TDirective& directive : Directives()) {
    SCOPED_TRACE(std::string(directive.Name));
    TSettings again = defaults;
    const std::string shown = directive.FileSlot().Show(defaults);
    directive.FileSlot().Store(shown, again);
    EXPECT_EQ(directive.FileSlot().Show(again), shown);
    EXPECT_EQ(RefusalOf([&] { return (directive.Value.Store(directive.Default, again), 0); }), "");
  }
  EXPECT_EQ(defaults.Budgets, TBudgetSettings{});
  EXPECT_EQ(defaults.Port, 9000);
  EXPECT_EQ(defaults.KeptBytes, 32'000'000u);
}

// Every parser of the table with its good inputs (and what they read as) and
// its bad ones, through a directive that uses it. Rates, sites, counts, holds,
// percents and schedules have their own tables in BudgetSettingsTest and
// RolloutSettingsTest.
// inet_pton stops at a NUL: "10.1.0.0\0junk" must not pass for 10.1.0.0.
TEST(Directives, AListenAddressWithANulByteIsRefused) {
  EXPECT_FALSE(ListenAddressFrom(std::string_view("10.1.0.0\0[:1", 12)));
}

TEST(Directives, EachParserTakesItsGoodInputsAndRefusesItsBadOnes) {
  struct TCase {
    std::string_view Kind;
    std::string_view Text;
    std::optional<std::string_view> Shown;  // nullopt: refused
  };
  const TCase cases[] = {
      {"integer", "9100", "9100"},
      {"integer", "-7", "-7"},
      {"integer", "70000", "70000"},
      {"integer", "abc", std::nullopt},
      {"integer", "", std::nullopt},
      {"integer", "1.5", std::nullopt},
      {"upgrade method", "1", "1"},
      {"upgrade method", "-1", "-1"},
      {"upgrade method", "2", std::nullopt},
      {"upgrade method", "-2", std::nullopt},
      {"seconds", "0", "0"},
      {"seconds", "300", "300"},
      {"seconds", "-1", std::nullopt},
      {"seconds", "soon", std::nullopt},
      {"period", "1", "1"},
      {"period", "0", std::nullopt},
      {"text", " /srv/my release ", " /srv/my release "},
      {"text", "", ""},
      {"version", "1.02.3.4", "1.2.3.4"},
      {"version", "-1.0.0.0", "-1.0.0.0"},
      {"version", "1.2.3", std::nullopt},
      {"version", "2.0.0.5 beta", std::nullopt},
      {"version or empty", "", ""},
      {"version or empty", "01.2.3.4", "1.2.3.4"},
      {"version or empty", "-1.2.3.4", std::nullopt},
      {"watch mode", "poll", "poll"},
      {"watch mode", "events", "events"},
      {"watch mode", "Poll", std::nullopt},
      {"watch mode", "", std::nullopt},
      {"switch", "1", "1"},
      {"switch", "7", "1"},
      {"switch", "0", "0"},
      {"switch", "yes", std::nullopt},
      {"prefix list", "", ""},
      {"prefix list", "  ", ""},
      {"prefix list", "10.20.0.0/16,fd00::/8", "10.20.0.0/16, fd00::/8"},
      {"prefix list", "10.0.0.1/8", std::nullopt},
      {"trusted prefix list", "", "127.0.0.0/8, ::1"},
      {"trusted prefix list", "10.0.0.5", "10.0.0.5"},
      {"trusted prefix list", "10.0.0.0/8,", std::nullopt},
      {"listen address", "", ""},
      {"listen address", "[::1]:9101", "[::1]:9101"},
      {"listen address", "127.0.0.1:0", "127.0.0.1:0"},
      {"listen address", "localhost:9101", std::nullopt},
      {"listen address", "127.0.0.1:65536", std::nullopt},
      {"size", "32MB", "32MB"},
      {"size", " 4096 ", "4096B"},
      {"size", "8Mbit", std::nullopt},
      {"rate", "800Mbit", "100MB"},
      {"rate", "800M", std::nullopt},
      {"site rates", "10.1.0.0/16 20Mbit", "10.1.0.0/16 2500kB"},
      {"site rates", "10.1.0.0/16", std::nullopt},
      {"count", "20", "20"},
      {"count", "-1", std::nullopt},
      {"duration", "86400", "86400"},
      {"duration", "86401", std::nullopt},
      {"percent", "12.5", "12.5"},
      {"percent", "100.01", std::nullopt},
      {"schedule", "2026-12-14T09:00+08:00 5", "2026-12-14T01:00:00Z 5"},
      {"schedule", "2026-12-14T09:00 5", std::nullopt},
  };
  std::set<std::string_view> good, bad;
  for (const TCase& c : cases) (c.Shown ? good : bad).insert(c.Kind);
  for (const TDirective& directive : Directives()) {
    for (const TValueSlot* slot : {&directive.Value, &directive.AsStored}) {
      if (!slot->Store) continue;
      EXPECT_TRUE(good.contains(slot->Kind)) << slot->Kind << " needs good inputs here";
      if (slot->Kind != "text") {
        EXPECT_TRUE(bad.contains(slot->Kind)) << slot->Kind;
      }
    }
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Kind) + " \"" + std::string(c.Text) + "\"");
    const TValueSlot* slot = nullptr;
    for (const TDirective& directive : Directives()) {
      for (const TValueSlot* each : {&directive.Value, &directive.AsStored}) {
        if (each->Store && each->Kind == c.Kind) slot = each;
      }
    }
    ASSERT_NE(slot, nullptr) << "no directive uses this parser";
    TSettings settings = DefaultSettings();
    const std::string refusal = RefusalOf([&] { return (slot->Store(c.Text, settings), 0); });
    if (!c.Shown) {
      // A refusal quotes the value, or the entry of a list at fault.
      EXPECT_THAT(refusal, testing::MatchesRegex(".*\".*\".*"));
      continue;
    }
    ASSERT_EQ(refusal, "");
    EXPECT_EQ(slot->Show(settings), *c.Shown);
  }
}

// The file: a key missing has its default; a value the parser refuses is the
// default where the row says so (the Windows program's integers), and fails
// naming the key and the value everywhere else.
TEST(Directives, TheFileGivesDefaultsOrRefusesAsTheRowSays) {
  test::TTempFolder tmp;
  const auto read = [&](const std::string& lines) {
    TSettings settings = DefaultSettings();
    const TIniFile file(tmp.Write("UpgradeServer.ini", "[ZelvaneUpgradeServer]\n" + lines));
    for (const TDirective& directive : Directives()) ReadDirective(file, directive, settings);
    return settings;
  };
  EXPECT_EQ(read("").Port, 9000);
  const TSettings lenient = read(
      "ServicePort=x\nUpgradeType=7\nSendTimeout=-5\nWatchMode=sometimes\nPollSeconds=0\n"
      "AppVersion=2.0.0.5 beta\n");
  EXPECT_EQ(lenient.Port, 9000);
  EXPECT_EQ(lenient.UpgradeType, 7);  // as stored; a start takes the nearest method
  EXPECT_EQ(lenient.SendTimeout, 300);
  EXPECT_EQ(lenient.Watch, TWatchMode::Auto);
  EXPECT_EQ(lenient.PollSeconds, 5);
  EXPECT_EQ(lenient.AppVersion, "2.0.0.5 beta");
  EXPECT_EQ(RefusalOf([&] { return read("KeptBytes=lots\n"); }),
            "KeptBytes: \"lots\" is not a size: a number and B, after k, M, G or T if need be "
            "(32MB)");
  EXPECT_THAT(RefusalOf([&] { return read("Metrics=9101\n"); }),
              testing::StartsWith("Metrics: \"9101\" is no HOST:PORT"));
}

// The window writes its keys in the table's order, each as its parser reads it back.
TEST(Directives, TheWindowWritesItsKeysInTheTablesOrder) {
  test::TTempFolder tmp;
  TIniFile file(tmp / "UpgradeServer.ini");
  TSettings settings = DefaultSettings();
  settings.Rollout.Share = 1'250;
  settings.Rollout.First = ParseAddressPrefixes("10.20.0.0/16");
  WriteSettings(file, settings, TGroup::Rollout);
  WriteSettings(file, settings, TGroup::Budgets);  // the window writes no budget
  std::ifstream in(tmp / "UpgradeServer.ini");
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "[ZelvaneUpgradeServer]\nCandidatePath=\nCandidateVersion=\nRolloutPercent=12.5\n"
            "RolloutFirst=10.20.0.0/16\nRolloutSchedule=\n");
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// What the string literals of C++ `text` hold; comments, includes and
// character literals are passed over, raw literals read whole.
std::vector<std::string> Literals(const std::string& text) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 2, "//") == 0 || text.compare(at, 8, "#include") == 0) {
      at = text.find('\n', at);
    } else if (text.compare(at, 2, "/*") == 0) {
      at = text.find("*/", at + 2);
      at = at == std::string::npos ? at : at + 2;
    } else if (text.compare(at, 2, "R\"") == 0) {
      const size_t open = text.find('(', at);
      const std::string close = ")" + text.substr(at + 2, open - at - 2) + "\"";
      const size_t end = text.find(close, open);
      found.push_back(text.substr(open + 1, end - open - 1));
      at = end + close.size();
    } else if (text[at] == '"' || text[at] == '\'') {
      const char quote = text[at];
      std::string literal;
      for (++at; at < text.size() && text[at] != quote; ++at) {
        if (text[at] == '\\') literal += text[at++];
        literal += text[at];
      }
      if (quote == '"') found.push_back(literal);
      ++at;
    } else {
      ++at;
    }
  }
  return found;
}

// The table is the only place in src/ that spells a key or an option: a
// literal elsewhere that holds one would be a key that the table does not see.
TEST(Directives, NoFileOfSrcButTheTableSpellsAKeyOrAnOption) {
  const std::filesystem::path source = std::filesystem::path(ZV_SOURCE_DIR) / "src";
  const std::filesystem::path table = source / "settings" / "DirectiveTable.cpp";
  std::vector<std::regex> spellings;
  for (const TDirective& directive : Directives()) {
    spellings.emplace_back("(^|[^A-Za-z0-9_-])" + std::string(directive.Name) +
                           "($|[^A-Za-z0-9_])");
    spellings.emplace_back("(^|[^A-Za-z0-9_-])" + std::string(directive.Option) + "($|[^a-z-])");
  }
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    const std::string extension = entry.path().extension().string();
    if (entry.path() == table || (extension != ".cpp" && extension != ".h")) continue;
    ++files;
    for (const std::string& literal : Literals(FileText(entry.path()))) {
      for (const std::regex& spelling : spellings) {
        EXPECT_FALSE(std::regex_search(literal, spelling))
            << entry.path().lexically_relative(source) << ": \"" << literal << "\"";
      }
    }
  }
  EXPECT_GT(files, 100u);
  // The test sees what it looks for.
  EXPECT_EQ(Literals("f(\"a\\\"ServicePort\", '\"'); // \"MaxRate\"\n/* \"x\" */ R\"(--port)\""),
            (std::vector<std::string>{"a\\\"ServicePort", "--port"}));
}

}  // namespace
}  // namespace zv
