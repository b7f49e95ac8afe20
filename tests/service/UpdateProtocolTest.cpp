/*
 * Checks the wire format from both sides without a socket: ParseRequest on raw input, then the
 * bytes of reply headers and of the error body for a file not found. Requests run through a table
 * that covers partial, complete and refused frames.
 */
#include <gtest/gtest.h>

#include "service/UpdateProtocol.h"

namespace zv {
namespace {

using namespace std::string_literals;

TEST(UpdateProtocol, ParsesRequestFrames) {
  struct Case {
    const char* What;
    std::string Input;
    TRequestParse::TStatus Status;
    size_t Consumed = 0;
    uint8_t Command = 0;
    std::string Argument;
  };
  // The length is four bytes, high byte first, and counts the command and its argument: for a.txt
  // it is 1 + 5 = 6, and 4 + 6 = 10 bytes are consumed. Length 65536 is still accepted, 65537 is
  // not. The s suffix keeps the zero bytes, at which a plain literal would end.
  const Case cases[] = {
      {"nothing yet", "", TRequestParse::NeedMore},
      {"half a length", "\0\0"s, TRequestParse::NeedMore},
      {"length 0 asks for the list", "\0\0\0\0"s, TRequestParse::Complete, 4, cmdGetFileList},
      {"list request", "\0\0\0\1\0"s, TRequestParse::Complete, 5, cmdGetFileList},
      {"extra bytes after the command", "\0\0\0\3\0xy"s, TRequestParse::Complete, 7, cmdGetFileList,
       "xy"},
      {"file request", "\0\0\0\6\1a.txt"s, TRequestParse::Complete, 10, cmdGetFile, "a.txt"},
      {"empty name", "\0\0\0\1\1"s, TRequestParse::Complete, 5, cmdGetFile},
      {"unknown command", "\0\0\0\1\xFF"s, TRequestParse::Complete, 5, 0xFF},
      {"payload still arriving", "\0\0\0\6\1a.t"s, TRequestParse::NeedMore},
      {"next request behind", "\0\0\0\1\0\0\0\0\1"s, TRequestParse::Complete, 5, cmdGetFileList},
      {"negative length", "\xFF\xFF\xFF\xFF"s, TRequestParse::Bad},
      {"largest length", "\0\1\0\0"s, TRequestParse::NeedMore},
      {"length above the cap", "\0\1\0\1"s, TRequestParse::Bad},
      {"gigabytes announced", "\x7F\xFF\xFF\xFF"s, TRequestParse::Bad},
  };
  for (const Case& c : cases) {
    const TRequestParse parse = ParseRequest(c.Input);
    EXPECT_EQ(parse.Status, c.Status) << c.What;
    // The remaining fields are compared for complete frames only.
    if (c.Status != TRequestParse::Complete) continue;
    EXPECT_EQ(parse.Consumed, c.Consumed) << c.What;
    EXPECT_EQ(parse.Request.Command, c.Command) << c.What;
    EXPECT_EQ(parse.Request.Argument, c.Argument) << c.What;
  }
}

TEST(UpdateProtocol, ReplyBytes) {
  const auto header = ReplyHeader(rspError, 16);
  EXPECT_EQ(std::string(header.data(), header.size()), "\x02\0\0\0\x10"s);
  const auto big = ReplyHeader(rspFileData, 0x7FFFFFFF);
  EXPECT_EQ(std::string(big.data(), big.size()), "\x01\x7F\xFF\xFF\xFF"s);
  // The name comes back as given, followed by a fixed text in GBK bytes.
  EXPECT_EQ(FileNotFoundBody("a.txt"), "a.txt\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA\x21");
}

}  // namespace
}  // namespace zv
