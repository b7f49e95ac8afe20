#include "text/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace zv {
namespace {

// One iconv descriptor; iconv_t carries shift state, so it is never shared between threads.
class TConverter {
 public:
  TConverter(const char* to, const char* from) : Handle(iconv_open(to, from)) {
    // iconv_open reports failure as (iconv_t)-1.
    if (Handle == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
      throw std::system_error(errno, std::generic_category(), "iconv_open");
    }
  }
  ~TConverter() { iconv_close(Handle); }
  TConverter(const TConverter&) = delete;
  TConverter& operator=(const TConverter&) = delete;

  // `maxGrowth` bounds the output bytes per input byte, so one pass always fits.
  std::optional<std::string> Convert(std::string_view in, size_t maxGrowth) {
    iconv(Handle, nullptr, nullptr, nullptr, nullptr);
    std::string out(in.size() * maxGrowth + 4, '\0');
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    if (iconv(Handle, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) ||
        iconv(Handle, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
      return std::nullopt;
    }
    out.resize(out.size() - outLeft);
    return out;
  }

 private:
  iconv_t Handle;
};

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lead bytes of RFC 3629 and the second bytes each allows: the narrower ranges
// after E0, ED, F0 and F4 shut out overlong forms, surrogates and values above
// U+10FFFF; C0, C1 and F5 to FF lead nothing.
struct TUtf8Lead {
  unsigned char First, Last;
  size_t Length;
  unsigned char SecondMin, SecondMax;
};

constexpr TUtf8Lead kUtf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

}  // namespace

std::optional<std::string> Utf8ToCp936(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  // A UTF-8 sequence of n bytes never becomes more than 2 CP936 bytes.
  thread_local TConverter converter("CP936", "UTF-8");
  std::optional<std::string> cp936 = converter.Convert(utf8, 1);
  // glibc drops some characters without an error (the language tags U+E0000 to
  // U+E007F, found by fuzzing): a spelling counts only if it reads back as the text.
  if (cp936 && Cp936ToUtf8(*cp936) != utf8) return std::nullopt;
  return cp936;
}

bool HasCp936Spelling(std::string_view utf8) {
  return IsAscii(utf8) || Utf8ToCp936(utf8).has_value();
}

std::optional<std::string> Cp936ToUtf8(std::string_view cp936) {
  if (IsAscii(cp936)) return std::string(cp936);
  // The single byte 0x80 (euro sign) grows to three UTF-8 bytes.
  thread_local TConverter converter("UTF-8", "CP936");
  return converter.Convert(cp936, 3);
}

size_t Utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  const TUtf8Lead* form =
      std::find_if(std::begin(kUtf8Leads), std::end(kUtf8Leads),
                   [&](const TUtf8Lead& f) { return lead >= f.First && lead <= f.Last; });
  if (form == std::end(kUtf8Leads) || form->Length > text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < form->SecondMin || second > form->SecondMax) return 0;
  for (size_t i = 2; i < form->Length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  }
  return form->Length;
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string Utf8ToCp936OrThrow(std::string_view utf8) {
  auto converted = Utf8ToCp936(utf8);
  if (!converted) {
    throw std::runtime_error("text has no code page 936 spelling: " + std::string(utf8));
  }
  return *std::move(converted);
}

}  // namespace zv
