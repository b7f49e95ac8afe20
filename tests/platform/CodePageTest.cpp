/*
 * Checks the conversion between UTF-8 and code page 936 in both directions, its refusal of text
 * that cannot be converted, and its use from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/CodePage.h"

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
  // Two texts have characters that code page 936 lacks and two are broken UTF-8, the third ending
  // inside a three-byte character. Both functions must refuse them, one with nullopt and one by
  // throwing.
  const char* noCp936[] = {"smile😀", "\xFF\xFE", "cut \xE7\xA8", "한국어"};
  for (const char* text : noCp936) {
    EXPECT_FALSE(Utf8ToCp936(text).has_value()) << text;
    EXPECT_THROW(Utf8ToCp936OrThrow(text), std::runtime_error);
  }
  EXPECT_FALSE(Cp936ToUtf8("half \xB3").has_value());
}

TEST(CodePage, ConvertsOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Threads only count their mismatches, and the total is compared once all are joined. The
  // running number gives each call its own text, so mixed-up results would show.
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
