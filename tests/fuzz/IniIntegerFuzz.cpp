// The integer rule of the settings file, on any value text. A number read is
// written the way WriteInteger writes it and must read back the same, and the
// same value spelled in hexadecimal reads as it too.

#include <cstdio>
#include <string>

#include "FuzzCheck.h"
#include "text/IniFile.h"
#include "text/IniText.h"

using namespace zv;

namespace {

// `value` in hexadecimal after `prefix`, the sign in front.
std::string HexSpelling(int32_t value, const char* prefix) {
  char text[24];
  const auto magnitude = static_cast<uint32_t>(value < 0 ? -static_cast<int64_t>(value) : value);
  std::snprintf(text, sizeof text, "%s%s%X", value < 0 ? "-" : "", prefix, magnitude);
  return text;
}

bool ReadsAs(std::string_view text, int32_t expected) {
  int32_t value = 0;
  return ParseIniInteger(text, value) && value == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::InputText(data, size);
  int32_t value = 0;
  if (!ParseIniInteger(input, value)) return 0;
  fuzz::Check(input.find_first_of("0123456789abcdefABCDEF") != std::string_view::npos,
              "a number has a digit");
  const std::string written = SetIniValue("", "S", "n", std::to_string(value));
  fuzz::Check(
      ReadsAs(FindIniValue(written, "S", "n", TIniFile::kMaxValueBytes).value_or(""), value),
      "a number written reads back");
  for (const char* prefix : {"$", "x", "0x", "0X"}) {
    fuzz::Check(ReadsAs(HexSpelling(value, prefix), value), "the same number in hexadecimal");
  }
  return 0;
}
