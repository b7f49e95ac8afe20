#pragma once

// JSON text made by hand: a string's quoted form, and a writer of objects and
// arrays that places the commas. Strings must be UTF-8 (PrintableText makes
// any host text so); "<", ">" and "&" are escaped too, so the text can sit in
// an HTML page without ending it.
//
// TJsonWriter is used by one thread at a time; the function is pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// `utf8` within double quotes, every character JSON requires escaped.
std::string JsonQuoted(std::string_view utf8);

class TJsonWriter {
 public:
  // Members of an object take a key; elements of an array, none.
  TJsonWriter& BeginObject(std::string_view key = {});
  TJsonWriter& EndObject();
  TJsonWriter& BeginArray(std::string_view key = {});
  TJsonWriter& EndArray();
  TJsonWriter& String(std::string_view key, std::string_view utf8);
  TJsonWriter& Number(std::string_view key, uint64_t value);
  TJsonWriter& Number(std::string_view key, double value);
  TJsonWriter& Bool(std::string_view key, bool value);
  TJsonWriter& Null(std::string_view key);

  // The text written so far; whole once every object and array has ended.
  const std::string& Text() const { return Written; }

 private:
  void Key(std::string_view key);
  TJsonWriter& Open(std::string_view key, char bracket);
  TJsonWriter& Close(char bracket);

  std::string Written;
  std::vector<bool> HasMembers;  // one per open object or array
};

}  // namespace zv
