/*
 * Turns arbitrary bytes into printable UTF-8 by walking them one sequence at a time and escaping
 * what a terminal or a log line would act on. CP936 input is converted first and then takes the
 * same walk as host text; if the conversion fails, its bytes are judged one by one instead. The
 * helpers append to the caller's string and share no other state. CutForDisplay stands apart: it
 * counts code points and escapes nothing, so its input has to be printable already.
 */
#include "text/DisplayText.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "text/CodePage.h"

namespace zv {
namespace {

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The code point of the valid UTF-8 sequence `sequence` of two bytes or more.
char32_t CodePoint(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. E2 80 AE gives 2, then 0x80, then 0x202E.
  char32_t point = lead & (0x7F >> sequence.size());
  for (const char c : sequence.substr(1))
    point = point << 6 | (static_cast<unsigned char>(c) & 0x3F);
  return point;
}

// Characters beyond ASCII that are shown escaped: C1 controls, those that steer
// the direction of the text around them, and the line and paragraph separators.
bool IsHiddenCharacter(char32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x061C || point == 0x200E ||
         point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

void AppendEscaped(std::string& text, unsigned char byte) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
  text += escaped;
}

void AppendEscapedCharacter(std::string& text, char32_t point) {
  char escaped[7];
  std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(point));
  text += escaped;
}

// Appends an ASCII character that needs no escape of the control kind; in a
// quoted field, `\` and `"` are escaped too.
void AppendPlain(std::string& text, char c, bool quoted) {
  if (quoted && c == '\\') {
    text += "\\\\";
  } else if (quoted && c == '"') {
    AppendEscaped(text, static_cast<unsigned char>(c));
  } else {
    text += c;
  }
}

void AppendPrintable(std::string& printable, std::string_view text, bool quoted) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    const size_t length = Utf8SequenceLength(text);
    if (length == 0 || IsControl(byte)) {
      AppendEscaped(printable, byte);
      // Skipping a single byte lets a valid character right after a broken one survive: E4 41
      // shows as \xE4A.
      text.remove_prefix(1);
      continue;
    }
    const std::string_view sequence = text.substr(0, length);
    if (length == 1) {
      AppendPlain(printable, text[0], quoted);
    } else if (const char32_t point = CodePoint(sequence); IsHiddenCharacter(point)) {
      AppendEscapedCharacter(printable, point);
    } else {
      printable += sequence;
    }
    text.remove_prefix(length);
  }
}

void AppendDisplay(std::string& text, std::string_view cp936, bool quoted) {
  if (const std::optional<std::string> utf8 = Cp936ToUtf8(cp936)) {
    AppendPrintable(text, *utf8, quoted);
    return;
  }
  for (const char c : cp936) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(byte) || byte >= 0x80) {
      AppendEscaped(text, byte);
    } else {
      AppendPlain(text, c, quoted);
    }
  }
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  AppendPrintable(printable, text, false);
  return printable;
}

std::string CutForDisplay(std::string_view text, size_t maxCharacters) {
  constexpr std::string_view kEllipsis = "…";
  if (maxCharacters == 0) return {};
  size_t kept = 0;  // bytes of the first maxCharacters - 1 characters
  size_t characters = 0;
  for (size_t at = 0; at < text.size(); ++characters) {
    if (characters == maxCharacters) return std::string(text.substr(0, kept)).append(kEllipsis);
    const size_t length = std::max<size_t>(1, Utf8SequenceLength(text.substr(at)));
    at += length;
    // The last place is kept free for the ellipsis: with a maximum of 3, "abcd" becomes "ab…",
    // while "abc" ends the loop first and is returned whole.
    if (characters + 1 < maxCharacters) kept = at;
  }
  return std::string(text);
}

std::string DisplayText(std::string_view cp936) {
  std::string text;
  AppendDisplay(text, cp936, false);
  return text;
}

std::string QuotedDisplayText(std::string_view cp936) {
  std::string text = "\"";
  AppendDisplay(text, cp936, true);
  return text + "\"";
}

}  // namespace zv
