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

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text[0]);
    const size_t length = Utf8SequenceLength(text);
    if (length > 0 && !IsControl(byte)) {
      printable += text.substr(0, length);
      text.remove_prefix(length);
    } else {
      AppendEscaped(printable, byte);
      text.remove_prefix(1);
    }
  }
  return printable;
}

std::string DisplayText(std::string_view cp936) {
  if (const std::optional<std::string> utf8 = Cp936ToUtf8(cp936)) return PrintableText(*utf8);
  std::string text;
  for (const char c : cp936) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(byte) || byte >= 0x80) {
      AppendEscaped(text, byte);
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace zv
