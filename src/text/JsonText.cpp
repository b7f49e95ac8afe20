/*
 * Builds JSON by appending to one string in the order of the calls, so nothing can be changed once
 * written. Each value goes through Key, which puts the comma and the name before it. HasMembers is
 * a stack with one flag for each open object or array, so every Begin call needs its matching End.
 */
#include "text/JsonText.h"

#include <array>
#include <charconv>
#include <cmath>

namespace zv {
namespace {

void AppendEscape(std::string& text, unsigned char c) {
  constexpr std::string_view kHex = "0123456789abcdef";
  text.append("\\u00");
  text.push_back(kHex[c >> 4]);
  text.push_back(kHex[c & 0xF]);
}

}  // namespace

std::string JsonQuoted(std::string_view utf8) {
  std::string text = "\"";
  text.reserve(utf8.size() + 2);
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text.push_back('\\');
      text.push_back(c);
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&' || byte == 0x7F) {
      AppendEscape(text, byte);
    } else {
      text.push_back(c);
    }
  }
  text.push_back('"');
  return text;
}

void TJsonWriter::Key(std::string_view key) {
  if (!HasMembers.empty()) {
    if (HasMembers.back()) Written.push_back(',');
    HasMembers.back() = true;
  }
  // An empty key writes no name, as array elements and the outermost value need.
  if (!key.empty()) Written.append(JsonQuoted(key)).push_back(':');
}

TJsonWriter& TJsonWriter::Open(std::string_view key, char bracket) {
  Key(key);
  Written.push_back(bracket);
  // Pushed after Key has marked the parent, so the first member inside gets no comma: an array of
  // 1 and 2 becomes [1,2].
  HasMembers.push_back(false);
  return *this;
}

TJsonWriter& TJsonWriter::Close(char bracket) {
  Written.push_back(bracket);
  HasMembers.pop_back();
  return *this;
}

TJsonWriter& TJsonWriter::BeginObject(std::string_view key) { return Open(key, '{'); }
TJsonWriter& TJsonWriter::EndObject() { return Close('}'); }
TJsonWriter& TJsonWriter::BeginArray(std::string_view key) { return Open(key, '['); }
TJsonWriter& TJsonWriter::EndArray() { return Close(']'); }

TJsonWriter& TJsonWriter::String(std::string_view key, std::string_view utf8) {
  Key(key);
  Written.append(JsonQuoted(utf8));
  return *this;
}

TJsonWriter& TJsonWriter::Number(std::string_view key, uint64_t value) {
  Key(key);
  Written.append(std::to_string(value));
  return *this;
}

// JSON has no infinity or NaN: such a value is written null.
TJsonWriter& TJsonWriter::Number(std::string_view key, double value) {
  // Tested before Key is called, since Null writes the key itself.
  if (!std::isfinite(value)) return Null(key);
  Key(key);
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
  Written.append(text.data(), result.ptr);
  return *this;
}

TJsonWriter& TJsonWriter::Bool(std::string_view key, bool value) {
  Key(key);
  Written.append(value ? "true" : "false");
  return *this;
}

TJsonWriter& TJsonWriter::Null(std::string_view key) {
  Key(key);
  Written.append("null");
  return *this;
}

}  // namespace zv
