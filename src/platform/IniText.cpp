/*
 * Reads and changes single values in INI text held in memory, without touching a file. Both public
 * functions cut the text into lines that remember their byte offsets, then look for the section
 * and the key in it. The lookup returns a cleaned copy of the value, while the setter splices one
 * entry into the old text by those offsets, so comments, order and spacing elsewhere survive byte
 * for byte. The helpers pass views into the caller's text, which must outlive them.
 */
#include "platform/IniText.h"

#include <algorithm>
#include <vector>

namespace zv {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  // Folds ASCII letters only ('a' 97 becomes 'A' 65); other bytes, such as those of UTF-8
  // sequences, must match exactly.
  const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

// One line of the text, without its line break.
struct TLine {
  std::string_view Text;
  size_t Begin = 0;  // offset of the line in the whole text
  size_t End = 0;    // offset just past its line break
};

std::vector<TLine> LinesOf(std::string_view text) {
  std::vector<TLine> lines;
  for (size_t begin = 0; begin < text.size();) {
    const size_t newline = text.find('\n', begin);
    // Counting the line break in makes each line begin where the one before ended: "a\r\nb" gives
    // offsets 0 to 3 and 3 to 4. Splicing relies on this.
    const size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(TLine{line, begin, end});
    begin = end;
  }
  return lines;
}

// The section name of a "[name]" line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Text after the bracket is ignored, so "[net] x" names the section "net".
  return Trim(line.substr(1, close - 1));
}

// The key and raw value of a "key=value" line; comments and other lines have none.
std::optional<std::pair<std::string_view, std::string_view>> EntryOf(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[') return std::nullopt;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  // Splits at the first '=', so "a=b=c" has the key "a" and the value "b=c".
  return std::pair{Trim(line.substr(0, equals)), line.substr(equals + 1)};
}

std::string_view Unquoted(std::string_view value) {
  value = Trim(value);
  // Needs two characters, so that a lone quote isn't taken for both ends of a pair. Blanks inside
  // the quotes are kept.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Cuts at `maxBytes`, backing off to the start of a UTF-8 sequence.
std::string_view CutTo(std::string_view value, size_t maxBytes) {
  if (value.size() <= maxBytes) return value;
  // Index `cut` is in range because the value is longer than `maxBytes`. "aé" is three bytes; cut
  // at 2 it would split the é, so the cut backs off to 1 and leaves "a".
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut);
}

// Where a section's lines are: the header line and the entries that follow it.
struct TSectionSpan {
  size_t Header = 0;
  size_t LastEntry = 0;  // the header itself when the section has no entry
  std::optional<size_t> Key;
};

std::optional<TSectionSpan> FindSection(const std::vector<TLine>& lines, std::string_view section,
                                        std::string_view key) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionOf(lines[i].Text);
    if (!name || !SameName(*name, section)) continue;
    TSectionSpan span{i, i, std::nullopt};
    // The next header ends the section. Only the first section of that name is searched; a later
    // one is never reached.
    for (size_t j = i + 1; j < lines.size() && !SectionOf(lines[j].Text); ++j) {
      const auto entry = EntryOf(lines[j].Text);
      if (!entry) continue;
      span.LastEntry = j;
      // The first of duplicate keys wins, for reading and for replacing alike.
      if (!span.Key && SameName(entry->first, key)) span.Key = j;
    }
    return span;
  }
  return std::nullopt;
}

std::string_view LineBreakOf(std::string_view text) {
  const size_t newline = text.find('\n');
  // The first line break decides for the whole text; a text without one gets "\n".
  return newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n"
                                                                                       : "\n";
}

}  // namespace

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key, size_t maxBytes) {
  const std::vector<TLine> lines = LinesOf(text);
  const auto span = FindSection(lines, section, key);
  if (!span || !span->Key) return std::nullopt;
  // Has a value without a check, since FindSection sets Key only on lines that EntryOf accepted.
  const auto entry = EntryOf(lines[*span->Key].Text);
  return std::string(CutTo(Unquoted(entry->second), maxBytes));
}

std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  const std::string lineBreak(LineBreakOf(text));
  const std::string entry = std::string(key) + "=" + std::string(value) + lineBreak;
  const std::vector<TLine> lines = LinesOf(text);
  const auto span = FindSection(lines, section, key);
  // The old text with `inserted` in place of its bytes from `cut` to `resume`.
  const auto spliced = [&](size_t cut, size_t resume, const std::string& inserted) {
    return std::string(text.substr(0, cut)) + inserted + std::string(text.substr(resume));
  };
  if (span && span->Key) {
    // The whole line goes, with its indentation and break; `entry` brings its own break.
    const TLine& line = lines[*span->Key];
    return spliced(line.Begin, line.End, entry);
  }
  if (span) {
    // Inserting after the last entry, not at the section's end, leaves blank lines and comments
    // before the next header where they were.
    const TLine& last = lines[span->LastEntry];
    // An unbroken final "a=1" ends at 3, just where its text does, so a break must go in first or
    // the new entry would run on from it.
    const bool endsLine = last.End > last.Begin + last.Text.size();
    return spliced(last.End, last.End, endsLine ? entry : lineBreak + entry);
  }
  std::string result(text);
  if (!result.empty() && result.back() != '\n') result += lineBreak;
  return result + "[" + std::string(section) + "]" + lineBreak + entry;
}

}  // namespace zv
