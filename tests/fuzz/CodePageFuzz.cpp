// The code page conversions both ways, on any bytes: what converts is valid on
// the other side and converts back to what it was; the UTF-8 check agrees with
// the converter.

#include <optional>
#include <string>

#include "FuzzCheck.h"
#include "text/CodePage.h"

using namespace zv;

namespace {

void CheckFromUtf8(std::string_view text) {
  const std::optional<std::string> cp936 = Utf8ToCp936(text);
  fuzz::Check(HasCp936Spelling(text) == cp936.has_value(), "HasCp936Spelling agrees");
  if (!cp936) return;
  fuzz::Check(IsValidUtf8(text), "only valid UTF-8 has a CP936 spelling");
  fuzz::Check(Cp936ToUtf8(*cp936) == text, "UTF-8 to CP936 and back");
}

void CheckFromCp936(std::string_view text) {
  const std::optional<std::string> utf8 = Cp936ToUtf8(text);
  if (!utf8) return;
  fuzz::Check(IsValidUtf8(*utf8), "CP936 becomes valid UTF-8");
  const std::optional<std::string> back = Utf8ToCp936(*utf8);
  fuzz::Check(back.has_value(), "what CP936 spells has a CP936 spelling");
  fuzz::Check(Cp936ToUtf8(*back) == utf8, "CP936 to UTF-8 and back reads the same");
}

void CheckUtf8Lengths(std::string_view text) {
  size_t whole = 0;
  while (whole < text.size()) {
    const size_t length = Utf8SequenceLength(text.substr(whole));
    fuzz::Check(length <= 4 && whole + length <= text.size(), "a sequence within the text");
    if (length == 0) break;
    whole += length;
  }
  fuzz::Check(IsValidUtf8(text) == (whole == text.size()), "IsValidUtf8 agrees with the lengths");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::InputText(data, size);
  CheckFromUtf8(input);
  CheckFromCp936(input);
  CheckUtf8Lengths(input);
  return 0;
}
