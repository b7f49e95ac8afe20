#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "digest/HashStream.h"
#include "mirror/ContentName.h"

namespace zv {
namespace {

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// FIPS 180-4's examples, and the same content fed in pieces of every size.
TEST(ContentName, IsTheSha256OfTheContent) {
  EXPECT_EQ(ContentNameOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ContentNameOf("abc"), kAbc);
  EXPECT_EQ(ContentNameOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const std::string million(1'000'000, 'a');
  for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}}) {
    TSha256Stream stream;
    for (size_t at = 0; at < million.size(); at += piece) {
      stream.Update(std::string_view(million).substr(at, piece));
    }
    EXPECT_EQ(stream.FinishHex(),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
        << piece;
    // FinishHex starts the next digest.
    stream.Update("abc");
    EXPECT_EQ(stream.FinishHex(), kAbc);
  }
}

// Only 64 lower-case hex digits become a path, so that nothing from outside can
// name a folder, a parent or a file outside the store.
TEST(ContentName, OnlyAValidNameBecomesAStorePath) {
  EXPECT_EQ(ContentStorePath(kAbc), "ba/" + kAbc.substr(2));
  const std::string refused[] = {
      "",
      kAbc.substr(1),
      kAbc + "0",
      "BA" + kAbc.substr(2),
      "../" + kAbc.substr(3),
      kAbc.substr(0, 2) + "/" + kAbc.substr(3),
      kAbc.substr(0, 63) + std::string(1, '\0'),
      kAbc.substr(0, 63) + " ",
      kAbc.substr(0, 63) + "g",
      std::string(64, '.'),
  };
  for (const std::string& name : refused) {
    EXPECT_FALSE(IsContentName(name)) << name;
    EXPECT_THROW(ContentStorePath(name), std::invalid_argument) << name;
  }
}

}  // namespace
}  // namespace zv
