// The file list and reply bytes as the client reads them, on plain buffers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/ClientError.h"
#include "client/FileList.h"
#include "client/ServerAddress.h"
#include "protocol/UpdateProtocol.h"

namespace zv {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;

// "程序\说明.txt" in CP936: the second byte of 程 is 0xCC, of 明 0xF7.
const std::string kChineseName = "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt";
// "乗" in CP936 is 81 5C: a "\" byte that is the second half of a character.
const std::string kTrailBackslash = "\x81\x5C.txt";
// "亅" is 81 7C: the same for "|".
const std::string kTrailBar = "\x81\x7C.txt";

TEST(ClientFileList, EntriesThatAreNoFiles) {
  const std::string digest = "900150983cd24fb0d6963f7d28e17f72";
  const std::pair<TListEntry, std::string> cases[] = {
      {{"a", "a", 3, digest, 32}, ""},
      {{"a", "a", 3, digest, 33}, ""},                            // read-only
      {{"a", "a", 3, digest, 34}, ""},                            // hidden
      {{"a", "a", 0, "", 36}, "the server has no digest of it"},  // a FIFO or device
      {{"a", "a", 0, "", 32}, "the server has no digest of it"},
      {{"a", "a", 0, "", 1040}, "a folder or a link to one"},
      {{"a", "a", 0, digest, 16}, "a folder or a link to one"},
      {{"a", "a", 0, "", -1}, "the server could not read it"},
  };
  for (const auto& [entry, why] : cases) EXPECT_EQ(WhyNotFetchable(entry), why) << entry.Attr;
}

TEST(ServerAddress, HostAndPort) {
  const std::pair<std::string, TServerAddress> good[] = {
      {"127.0.0.1", {"127.0.0.1", 9000}},
      {"localhost:9123", {"localhost", 9123}},
      {"server.example:1", {"server.example", 1}},
      {"[::1]:65535", {"::1", 65535}},
      {"[::1]", {"::1", 9000}},
      {"::1", {"::1", 9000}},
  };
  for (const auto& [text, address] : good) EXPECT_EQ(ParseServerAddress(text), address) << text;
  for (const char* bad : {"", ":9000", "host:", "host:0", "host:65536", "host:x", "host:-1", "[::1",
                          "[::1]x", "[]:9000"}) {
    EXPECT_THROW(ParseServerAddress(bad), std::invalid_argument) << bad;
  }
  EXPECT_EQ(AddressText({"::1", 9000}), "[::1]:9000");
  EXPECT_EQ(AddressText({"localhost", 9}), "localhost:9");
}

}  // namespace
}  // namespace zv
