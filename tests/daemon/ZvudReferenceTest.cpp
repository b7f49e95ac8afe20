// The reference pages against the code: every settings key and every option
// that docs/zvud.md or the manual page names is one that zvud reads, and none
// of them is left out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "daemon/ZvudCommandLine.h"
#include "settings/Directives.h"

namespace zv {
namespace {

using Names = std::set<std::string>;

std::string SourceFile(const std::string& path) {
  std::ifstream file(std::string(ZV_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The part of `text` from the line that starts with `heading` to the next line
// that starts like a heading of the same kind (`next`).
std::string Section(const std::string& text, const std::string& heading, const std::string& next) {
  const size_t begin = text.find("\n" + heading);
  if (begin == std::string::npos) return {};
  const size_t end = text.find("\n" + next, begin + 1 + heading.size());
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

Names Matches(const std::string& text, const std::regex& pattern) {
  Names found;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern);
       match != std::sregex_iterator(); ++match) {
    found.insert((*match)[1].str());
  }
  return found;
}

Names TableKeys() {
  Names keys;
  for (const TDirective& key : Directives()) keys.insert(std::string(key.Name));
  return keys;
}

Names ZvudOptions() {
  const TZvudCommandLine commandLine;
  const std::vector<std::string> names = commandLine.OptionNames();
  return {names.begin(), names.end()};
}

TEST(ZvudReference, SettingsKeysAreTheTablesKeys) {
  const std::string reference = SourceFile("docs/zvud.md");
  const std::string keysSection = Section(reference, "## Settings file", "## ");
  EXPECT_EQ(Matches(keysSection, std::regex(R"(\n\| `(\w+)` \|)")), TableKeys());

  const std::string page = SourceFile("packaging/man/zvud.h2m");
  const std::string pageSection = Section(page, "[SETTINGS FILE]", "[");
  EXPECT_EQ(Matches(pageSection, std::regex(R"(\n\.TP\n\.B (\w+)\n)")), TableKeys());
}

// The default as the reference writes it.
std::string DefaultText(const TDirective& directive) {
  return directive.Default.empty() ? "empty" : std::string(directive.Default);
}

// Each key's row of docs/zvud.md says the table's option, default and readers.
TEST(ZvudReference, TheReferenceSaysWhatTheTableSays) {
  const std::string keysSection = Section(SourceFile("docs/zvud.md"), "## Settings file", "## ");
  for (const TDirective& key : Directives()) {
    SCOPED_TRACE(std::string(key.Name));
    const size_t at = keysSection.find("\n| `" + std::string(key.Name) + "` |");
    ASSERT_NE(at, std::string::npos);
    const std::string row = keysSection.substr(at + 1, keysSection.find('\n', at + 1) - at - 1);
    std::vector<std::string> cells;
    for (size_t begin = 1, bar; (bar = row.find(" |", begin)) != std::string::npos;
         begin = bar + 2) {
      cells.push_back(row.substr(begin + 1, bar - begin - 1));
    }
    ASSERT_GE(cells.size(), 4u) << row;
    EXPECT_TRUE(cells[1].starts_with("`" + std::string(key.Option) + "`")) << cells[1];
    EXPECT_EQ(cells[2], DefaultText(key));
    EXPECT_EQ(cells[3], key.Window == TWindowUse::None ? "zvud" : "window and zvud");
  }
}

// Each key's paragraph of the manual page names its option and its default.
TEST(ZvudReference, TheManualPageSaysWhatTheTableSays) {
  const std::string section = Section(SourceFile("packaging/man/zvud.h2m"), "[SETTINGS FILE]", "[");
  for (const TDirective& key : Directives()) {
    SCOPED_TRACE(std::string(key.Name));
    const std::string heading = "\n.TP\n.B " + std::string(key.Name) + "\n";
    const size_t at = section.find(heading);
    ASSERT_NE(at, std::string::npos);
    const size_t end = section.find("\n.", at + heading.size());
    std::string paragraph = section.substr(at + heading.size(), end - at - heading.size());
    paragraph = std::regex_replace(paragraph, std::regex(R"(\\-)"), "-");
    paragraph = std::regex_replace(paragraph, std::regex(R"(\s+)"), " ");
    EXPECT_THAT(paragraph, testing::HasSubstr("(" + std::string(key.Option)));
    EXPECT_THAT(paragraph, testing::HasSubstr("; " + DefaultText(key)));
  }
}

// The settings file the package installs holds keys of the table only, each
// (commented out or not) with a value that its parser takes.
TEST(ZvudReference, ThePackagedSettingsFileHoldsTheTablesKeys) {
  std::istringstream lines(SourceFile("packaging/UpgradeServer.ini"));
  const std::regex entry(R"(^;?(\w+)=(.*)$)");
  size_t keys = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, entry)) continue;
    ++keys;
    const TDirective* key = DirectiveNamed(match[1].str());
    ASSERT_NE(key, nullptr) << line;
    TSettings settings = DefaultSettings();
    EXPECT_NO_THROW(key->FileSlot().Store(match[2].str(), settings)) << line;
  }
  EXPECT_GE(keys, 4u);
}

TEST(ZvudReference, OptionsAreZvudsOptions) {
  const Names options = ZvudOptions();
  const std::string reference = SourceFile("docs/zvud.md");
  const std::string optionsSection = Section(reference, "## Options", "## ");
  Names rows;
  for (const std::string& row : Matches(optionsSection, std::regex(R"(\n(\| `--[^\n]*))"))) {
    const std::string firstCell = row.substr(0, row.find(" |", 1));
    rows.merge(Matches(firstCell, std::regex(R"(`(--[a-z][a-z-]*))")));
  }
  EXPECT_EQ(rows, options);
  // Anywhere in the reference and the manual page: no option zvud does not have,
  // but for those of the other programs the pages show (the logrotate recipe's
  // `systemctl kill --signal=USR1`, `systemctl enable --now` of an instance,
  // zvu's time-out beside the wait in line).
  const Names otherPrograms = {"--signal", "--now", "--timeout-ms"};
  for (const char* path : {"docs/zvud.md", "packaging/man/zvud.h2m"}) {
    std::string text = SourceFile(path);
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");  // roff's minus
    for (const std::string& named :
         Matches(text, std::regex(R"((?:^|[^\w-])(--[a-z][a-z-]*[a-z]))"))) {
      EXPECT_TRUE(options.contains(named) || otherPrograms.contains(named))
          << path << " names " << named;
    }
  }
}

TEST(ZvudReference, EveryKeyHasZvudsOption) {
  const Names options = ZvudOptions();
  for (const TDirective& key : Directives()) {
    EXPECT_TRUE(options.contains(std::string(key.Option))) << key.Name << ": " << key.Option;
  }
}

}  // namespace
}  // namespace zv
