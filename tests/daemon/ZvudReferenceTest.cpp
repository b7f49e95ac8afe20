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
