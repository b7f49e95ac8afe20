#include "text/DisplayText.h"

#include <cstdio>
#include <optional>

#include "text/CodePage.h"

namespace zv {
namespace {

bool IsControl(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

void AppendEscaped(std::string& text, unsigned char byte) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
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
      text.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      AppendPlain(printable, text[0], quoted);
    } else {
      printable += text.substr(0, length);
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
