#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "digest/MD5.h"
#include "digest/Md5Lanes.h"

namespace zv {
namespace {

// Each test runs once per path; a path this processor lacks is skipped visibly.
class Md5LanesTest : public testing::TestWithParam<TMd5Path> {
 protected:
  void SetUp() override {
    if (!Md5PathRuns(GetParam())) {
      GTEST_SKIP() << "this processor cannot run the " << Md5PathName(GetParam()) << " path";
    }
  }

  // Every message's digest on the path under test, given in pieces of `piece`
  // bytes, against OpenSSL's digest of the whole message.
  static void ExpectOpenSslDigests(const std::vector<std::string>& messages, size_t piece) {
    const std::vector<std::string_view> views(messages.begin(), messages.end());
    const std::vector<std::string> digests = Md5Messages(views, GetParam(), piece);
    ASSERT_EQ(digests.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_EQ(digests[i], MD5Text(messages[i]))
          << "message " << i << " of " << messages[i].size() << " bytes, pieces of " << piece;
    }
  }
};

std::string RandomBytes(size_t size, std::mt19937_64& random) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::vector<std::string> RandomMessages(const std::vector<size_t>& sizes, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> messages;
  for (const size_t size : sizes) messages.push_back(RandomBytes(size, random));
  return messages;
}

TEST_P(Md5LanesTest, MatchesTheVectorsOfRfc1321) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  std::vector<std::string_view> messages;
  for (const auto& vector : vectors) messages.push_back(vector.first);
  const std::vector<std::string> digests = Md5Messages(messages, GetParam());
  for (size_t i = 0; i < vectors.size(); ++i) EXPECT_EQ(digests[i], vectors[i].second);
}

// Every length up to 1,100 bytes crosses each place where the padding changes:
// the end of a block, and 56 bytes into one, where the length no longer fits.
// Pieces that are not whole blocks make the lanes carry bytes between gifts.
TEST_P(Md5LanesTest, EveryLengthUpTo1100BytesInPiecesOfEverySize) {
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= 1100; ++size) sizes.push_back(size);
  const std::vector<std::string> messages = RandomMessages(sizes, 1321);
  for (const size_t piece : {0, 1, 7, 63, 64, 65, 128, 1000}) ExpectOpenSslDigests(messages, piece);
}

TEST_P(Md5LanesTest, LengthsAroundMultiplesOf64UpToAMebibyte) {
  std::vector<size_t> sizes;
  for (size_t blocks = 16; blocks <= 16384; blocks *= 2) {
    for (const size_t size : {64 * blocks - 9, 64 * blocks - 8, 64 * blocks - 1, 64 * blocks,
                              64 * blocks + 1, 64 * blocks + 55, 64 * blocks + 56}) {
      sizes.push_back(size);
    }
  }
  const std::vector<std::string> messages = RandomMessages(sizes, 64);
  ExpectOpenSslDigests(messages, 0);
  ExpectOpenSslDigests(messages, 4096 + 17);
}

// Long messages share the batch with short ones that come and go, so every lane
// ends and is refilled while others are deep in their message.
TEST_P(Md5LanesTest, LanesOfWildlyDifferentLengthsInOneBatch) {
  std::vector<size_t> sizes = {3 << 20, 0, 1, 55, 56, 57, (1 << 20) + 7, 64, 100'000, 5};
  std::mt19937_64 random(7);
  for (int i = 0; i < 60; ++i)
    sizes.push_back(random() % 3 == 0 ? random() % 300'000 : random() % 200);
  const std::vector<std::string> messages = RandomMessages(sizes, 99);
  ExpectOpenSslDigests(messages, 0);
  ExpectOpenSslDigests(messages, 65'536);
}

TEST_P(Md5LanesTest, OneMessageAloneInTheBatch) {
  for (const size_t size : {size_t{0}, size_t{119}, size_t{(1 << 20) + 13}}) {
    ExpectOpenSslDigests(RandomMessages({size}, size), 0);
    ExpectOpenSslDigests(RandomMessages({size}, size), 1000);
  }
}

TEST_P(Md5LanesTest, NoMessagesGiveNoDigests) { EXPECT_TRUE(Md5Messages({}, GetParam()).empty()); }

INSTANTIATE_TEST_SUITE_P(Paths, Md5LanesTest,
                         testing::Values(TMd5Path::Single, TMd5Path::Avx2, TMd5Path::Avx512),
                         [](const testing::TestParamInfo<TMd5Path>& path) {
                           return std::string(Md5PathName(path.param));
                         });

TEST(Md5Path, ForcingAPathTheProcessorLacksIsRefused) {
  ForceMd5Path(TMd5Path::Single);
  EXPECT_EQ(ChosenMd5Path(), TMd5Path::Single);
  ForceMd5Path(std::nullopt);
  const TMd5Path widest = ChosenMd5Path();
  EXPECT_TRUE(Md5PathRuns(widest));
  if (widest != TMd5Path::Avx512) {
    EXPECT_THROW(ForceMd5Path(TMd5Path::Avx512), std::invalid_argument);
  }
  EXPECT_THROW(TMd5Lanes{TMd5Path::Single}, std::invalid_argument);
}

}  // namespace
}  // namespace zv
