/*
 * Checks the digest functions in two steps: fixed vectors first pin down MD5Text and MD5File, then
 * MD5Text serves as the reference for a file too large for one read. Input that is no readable
 * regular file must give an empty string.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "digest/MD5.h"
#include "support/TempFolder.h"

namespace zv {
namespace {

using test::TTempFolder;

TEST(MD5, MatchesTheVectorsOfRfc1321) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  TTempFolder tmp;
  for (const auto& [input, digest] : vectors) {
    EXPECT_EQ(MD5Text(input), digest) << input;
    // The first vector makes an empty file, which still has a digest of 32 characters; only a
    // failure gives "".
    EXPECT_EQ(MD5File(tmp.Write("v", input)), digest) << input;
  }
}

TEST(MD5, FileLargerThanOneReadIsDigestedWhole) {
  TTempFolder tmp;
  std::string content;
  // The growing numbers keep the content from repeating, so a chunk lost, doubled or swapped
  // between reads changes the digest.
  for (int i = 0; content.size() < 300'000; ++i) content += std::to_string(i * 7919) + ",";
  const TContentDigest result = DigestFileContent(tmp.Write("big", content));
  EXPECT_EQ(result.Digest, MD5Text(content));
  ASSERT_TRUE(result.Stamp.has_value());
  EXPECT_EQ(result.Stamp->Size, static_cast<int64_t>(content.size()));
}

TEST(MD5, AnythingButAReadableFileGivesTheEmptyDigest) {
  TTempFolder tmp;
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0644), 0);  // opening must not wait for a writer
  EXPECT_EQ(MD5File(tmp / "missing"), "");
  EXPECT_EQ(MD5File(tmp.Path().string()), "");
  EXPECT_EQ(MD5File(tmp / "pipe"), "");
  // This device opens and reads without error but has no end, so reading until the end would never
  // return.
  EXPECT_EQ(MD5File("/dev/zero"), "");
}

}  // namespace
}  // namespace zv
