#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "text/CodePage.h"

namespace zv {
namespace {

struct TRoundTrip {
  const char* Utf8;
  const char* Cp936;
};

TEST(CodePage, ConvertsBothWaysByteForByte) {
  const TRoundTrip cases[] = {
      {"", ""},
      {"plain ascii|\\\r\n", "plain ascii|\\\r\n"},
      {"程序/说明.txt", "\xB3\xCC\xD0\xF2/\xCB\xB5\xC3\xF7.txt"},
      {"文件不存在!", "\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA!"},
      {"€", "\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToCp936(c.Utf8), std::optional<std::string>(c.Cp936)) << c.Utf8;
    EXPECT_EQ(Cp936ToUtf8(c.Cp936), std::optional<std::string>(c.Utf8)) << c.Utf8;
  }
}

TEST(CodePage, RefusesWhatHasNoSpelling) {
  // U+E0016, a language tag, which the converter would drop without a word,
  // between "a" and "b" (\x62).
  const char* noCp936[] = {"smile😀", "\xFF\xFE", "cut \xE7\xA8", "한국어", "a\xF3\xA0\x80\x96\x62"};
  for (const char* text : noCp936) {
    EXPECT_FALSE(Utf8ToCp936(text).has_value()) << text;
    EXPECT_THROW(Utf8ToCp936OrThrow(text), std::runtime_error);
  }
  EXPECT_FALSE(Cp936ToUtf8("half \xB3").has_value());
}

TEST(CodePage, Utf8IsStrict) {
  // The length of the first sequence; 0 for bytes that are none.
  const std::pair<std::string, size_t> cases[] = {
      {"a", 1},
      {"\x7F", 1},
      {"\xC2\x80", 2},          // U+0080, the smallest of two bytes
      {"\xDF\xBF", 2},          // U+07FF
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xED\x9F\xBF", 3},      // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", 3},      // U+E000, just above them
      {"\xEF\xBF\xBF", 3},      // U+FFFF
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the largest
      {"说", 3},
      {"\xC0\xA1", 0},          // overlong "!"
      {"\xC1\xBF", 0},          // overlong U+007F
      {"\xC0\x80", 0},          // overlong NUL
      {"\xE0\x9F\xBF", 0},      // overlong U+07FF
      {"\xE0\x80\xAF", 0},      // overlong "/"
      {"\xF0\x8F\xBF\xBF", 0},  // overlong U+FFFF
      {"\xF0\x80\x80\xAF", 0},  // overlong "/"
      {"\xED\xA0\x80", 0},      // U+D800
      {"\xED\xBF\xBF", 0},      // U+DFFF
      {"\xF4\x90\x80\x80", 0},  // U+110000
      {"\xF5\x80\x80\x80", 0},  // lead beyond U+10FFFF
      {"\xFF", 0},
      {"\x80", 0},  // lone continuation byte
      {"\xBF\x80", 0},
      {"\xE8\xAF", 0},  // cut short
      {"\xF0\x90\x80", 0},
      {"\xC3(", 0},  // a lead without its continuation
      {"\xE8\xAF(", 0},
  };
  for (const auto& [bytes, length] : cases) {
    EXPECT_EQ(Utf8SequenceLength(bytes), length) << testing::PrintToString(bytes);
    EXPECT_EQ(IsValidUtf8(bytes), length == bytes.size()) << testing::PrintToString(bytes);
    EXPECT_EQ(IsValidUtf8("ok " + bytes + " ok"), length == bytes.size())
        << testing::PrintToString(bytes);
  }
}

TEST(CodePage, ConvertsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (Utf8ToCp936("说明" + std::to_string(i)) != "\xCB\xB5\xC3\xF7" + std::to_string(i)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zv
