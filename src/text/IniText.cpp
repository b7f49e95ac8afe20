#include "text/IniText.h"

#include <algorithm>
#include <map>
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
  const auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

// One line of the text, without its line break. CR LF, LF and a lone CR each end
// a line, for reading and writing alike, so that a line written is a line read.
struct TLine {
  std::string_view Text;
  size_t Begin = 0;  // offset of the line in the whole text
  size_t End = 0;    // offset just past its line break

  size_t BreakBegin() const { return Begin + Text.size(); }
};

size_t BreakLengthAt(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  if (text[at] == '\n') return 1;
  return text.compare(at, 2, "\r\n") == 0 ? 2 : 1;
}

std::vector<TLine> LinesOf(std::string_view text) {
  std::vector<TLine> lines;
  for (size_t begin = 0; begin < text.size();) {
    const size_t breakAt = std::min(text.find_first_of("\r\n", begin), text.size());
    const size_t end = breakAt + BreakLengthAt(text, breakAt);
    lines.push_back(TLine{text.substr(begin, breakAt - begin), begin, end});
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
  return Trim(line.substr(1, close - 1));
}

// The key and raw value of a "key=value" line; comments and other lines have none.
std::optional<std::pair<std::string_view, std::string_view>> EntryOf(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '[') return std::nullopt;
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return std::pair{Trim(line.substr(0, equals)), line.substr(equals + 1)};
}

std::string_view Unquoted(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// Cuts at `maxBytes`, backing off to the start of a UTF-8 sequence.
std::string_view CutTo(std::string_view value, size_t maxBytes) {
  if (value.size() <= maxBytes) return value;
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
    for (size_t j = i + 1; j < lines.size() && !SectionOf(lines[j].Text); ++j) {
      const auto entry = EntryOf(lines[j].Text);
      if (!entry) continue;
      span.LastEntry = j;
      if (!span.Key && SameName(entry->first, key)) span.Key = j;
    }
    return span;
  }
  return std::nullopt;
}

// The line break that the text uses most; of two used as often, the one that got
// there first. A text without any gets LF.
std::string_view LineBreakOf(const std::vector<TLine>& lines, std::string_view text) {
  std::map<std::string_view, size_t> counts;
  std::string_view best = "\n";
  for (const TLine& line : lines) {
    const std::string_view lineBreak = text.substr(line.BreakBegin(), line.End - line.BreakBegin());
    if (!lineBreak.empty() && ++counts[lineBreak] > counts[best]) best = lineBreak;
  }
  return best;
}

}  // namespace

std::optional<std::string> FindIniValue(std::string_view text, std::string_view section,
                                        std::string_view key, size_t maxBytes) {
  const std::vector<TLine> lines = LinesOf(text);
  const auto span = FindSection(lines, section, key);
  if (!span || !span->Key) return std::nullopt;
  const auto entry = EntryOf(lines[*span->Key].Text);
  return std::string(CutTo(Unquoted(entry->second), maxBytes));
}

std::string SetIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
  const std::vector<TLine> lines = LinesOf(text);
  const std::string lineBreak(LineBreakOf(lines, text));
  const std::string entry = std::string(key) + "=" + std::string(value);
  const auto span = FindSection(lines, section, key);
  // The old text with `inserted` in place of its bytes from `cut` to `resume`.
  const auto spliced = [&](size_t cut, size_t resume, const std::string& inserted) {
    return std::string(text.substr(0, cut)) + inserted + std::string(text.substr(resume));
  };
  if (span && span->Key) {
    // A value already there stays byte for byte; a new one keeps the line's own break.
    const TLine& line = lines[*span->Key];
    if (Unquoted(EntryOf(line.Text)->second) == value) return std::string(text);
    return spliced(line.Begin, line.BreakBegin(), entry);
  }
  // The line that the new lines follow ends with the text's own break, whatever
  // ended it before (nothing, or a break of another kind).
  if (span) {
    const TLine& last = lines[span->LastEntry];
    return spliced(last.BreakBegin(), last.End, lineBreak + entry + lineBreak);
  }
  const size_t end = lines.empty() ? 0 : lines.back().BreakBegin();
  const std::string separator = lines.empty() ? "" : lineBreak;
  return spliced(end, text.size(),
                 separator + "[" + std::string(section) + "]" + lineBreak + entry + lineBreak);
}

}  // namespace zv
