/*
 * Writes and parses the file list. For reading, ParseFileList cuts the body with ListLines, wraps
 * each line in a TListLine that carries its number for error messages, and hands the first to
 * ParseHeader and the rest to ParseEntry; the first failure throws, so no partial list comes back.
 * For writing, FileListHeaderLine and ListPathOf convert UTF-8 to CP936 and JoinFileListLines adds
 * the line ends. ClientCanName tells beforehand whether a name fits the format. No state is kept
 * between calls.
 */
#include "protocol/FileListText.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "protocol/ProtocolError.h"
#include "protocol/WireName.h"
#include "text/CodePage.h"
#include "text/DisplayText.h"

namespace zv {
namespace {

constexpr size_t kDigestLength = 32;
constexpr size_t kQuotedLineLength = 80;

// Bytes of the CP936 character at the start of `text` (not empty).
size_t Cp936CharLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // A lead byte with nothing after it counts as one byte, so a caller's index never passes the end
  // of the text.
  return lead >= 0x81 && lead <= 0xFE && text.size() >= 2 ? 2 : 1;
}

// Returns one field more than there are separators: "a||b" split at "|" gives "a", "" and "b", and
// an empty text gives one empty field. The views point into `text`.
std::vector<std::string_view> SplitCp936(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == separator) {
      fields.push_back(text.substr(start, i - start));
      start = ++i;
    } else {
      // Steps over both bytes of a character, so a second byte of 0x7C is not taken for "|".
      i += Cp936CharLength(text.substr(i));
    }
  }
  fields.push_back(text.substr(start));
  return fields;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "12x", "+5", " 5" and "2147483648" are refused, while "-1"
  // passes.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

bool IsDigestText(std::string_view text) {
  return text.size() == kDigestLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One line of the list, for the messages about it.
class TListLine {
 public:
  TListLine(std::string_view text, size_t number) : Text(text), Number(number) {}

  [[noreturn]] void Fail(const std::string& reason) const {
    std::string quoted = DisplayText(Text.substr(0, kQuotedLineLength));
    if (Text.size() > kQuotedLineLength) quoted += "...";
    throw TProtocolError("line " + std::to_string(Number) + " of the file list does not parse (" +
                         reason + "): \"" + quoted + "\"");
  }

  // A view into the body being parsed, which must outlive this object.
  std::string_view Text;
  size_t Number;
};

std::vector<std::string_view> ListLines(std::string_view body) {
  if (body.empty()) throw TProtocolError("the file list is empty: it has no header line");
  if (!body.ends_with("\r\n")) {
    throw TProtocolError("the file list does not end with CR LF: it was cut short");
  }
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < body.size();) {
    // Always found: the body ends with CR LF, and `start` is either before that pair or past the
    // end, where the loop stops.
    const size_t end = body.find("\r\n", start);
    lines.push_back(body.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

void ParseHeader(const TListLine& line, TFileList& list) {
  // Only the first comma separates, so "2,1.0,b" gives method 2 and version "1.0,b".
  const size_t comma = line.Text.find(',');
  if (comma == std::string_view::npos) line.Fail("no \",\" in the header");
  const auto type = ParseInt32(line.Text.substr(0, comma));
  if (!type) line.Fail("the upgrade method is not a number");
  const auto version = Cp936ToUtf8(line.Text.substr(comma + 1));
  if (!version) line.Fail("the version is not CP936 text");
  list.UpgradeType = *type;
  list.AppVersion = *version;
}

TListEntry ParseEntry(const TListLine& line) {
  const std::vector<std::string_view> fields = SplitCp936(line.Text, '|');
  if (fields.size() != 4) {
    line.Fail("4 fields separated by \"|\" expected, " + std::to_string(fields.size()) + " found");
  }
  TListEntry entry;
  entry.Line = line.Number;
  entry.NameCp936 = fields[0];
  if (entry.NameCp936.empty()) line.Fail("no path");
  const auto path = Cp936ToUtf8(entry.NameCp936);
  if (!path) line.Fail("the path is not CP936 text");
  entry.Path = *path;
  // Swapped after the conversion, since in UTF-8 the byte of "\" is never part of a longer
  // character.
  std::replace(entry.Path.begin(), entry.Path.end(), '\\', '/');
  const auto size = ParseInt32(fields[1]);
  if (!size) line.Fail("the size is not a 32-bit number");
  entry.Size = *size;
  if (!fields[2].empty() && !IsDigestText(fields[2])) {
    line.Fail("the digest is not 32 lower-case hexadecimal digits");
  }
  entry.Digest = fields[2];
  const auto attr = ParseInt32(fields[3]);
  if (!attr) line.Fail("the attribute word is not a 32-bit number");
  entry.Attr = *attr;
  return entry;
}

}  // namespace

std::string FileListHeaderLine(int32_t upgradeType, std::string_view appVersion) {
  return std::to_string(upgradeType) + "," + Utf8ToCp936OrThrow(appVersion);
}

std::string JoinFileListLines(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const std::string& line : lines) total += line.size() + 2;
  std::string text;
  text.reserve(total);
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

bool ClientCanName(std::string_view hostName, bool topLevel) {
  if (hostName.find_first_of("\\|\r\n/") != std::string_view::npos) return false;
  // An empty refusal means the level is acceptable. This also turns down an empty name, "." and
  // "..", and at the top level a drive letter such as "c:".
  if (!WireLevelRefusal(hostName, topLevel).empty()) return false;
  return HasCp936Spelling(hostName);
}

std::string ListPathOf(std::string_view hostRelativePath) {
  std::string path(hostRelativePath);
  // Swapped while the text is still UTF-8; once in CP936, a "\" byte could no longer be told from
  // half a character by its value alone.
  std::replace(path.begin(), path.end(), '/', '\\');
  return Utf8ToCp936OrThrow(path);
}

TFileList ParseFileList(std::string_view body) {
  const std::vector<std::string_view> lines = ListLines(body);
  TFileList list;
  for (size_t i = 0; i < lines.size(); ++i) {
    const TListLine line(lines[i], i + 1);
    // Splitting has taken out each CR LF pair, so a CR or LF still in the line stood alone.
    if (line.Text.find_first_of("\r\n") != std::string_view::npos) line.Fail("a stray CR or LF");
    if (i == 0) {
      ParseHeader(line, list);
    } else {
      list.Entries.push_back(ParseEntry(line));
    }
  }
  return list;
}

}  // namespace zv
