/*
 * Checks the frames that clients and the server exchange. A request is a four-byte length, high
 * byte first, then a command byte and an argument; a reply header is a code byte and a length in
 * the same order. ParseRequest looks at whatever bytes have arrived and asks for more, reports a
 * complete request with the bytes it used, or calls the input bad. The frames built for clients
 * are fed back to that parser, so both ends are held to one format.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/ProtocolError.h"
#include "protocol/UpdateProtocol.h"

namespace zv {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;

// "程序\说明.txt" in CP936.
const std::string kChineseName = "\xB3\xCC\xD0\xF2\\\xCB\xB5\xC3\xF7.txt";

TEST(UpdateProtocol, ParsesRequestFrames) {
  struct Case {
    const char* What;
    std::string Input;
    TRequestParse::TStatus Status;
    // Consumed, Command and Argument are compared for complete requests only, so the other cases
    // leave them at their defaults.
    size_t Consumed = 0;
    uint8_t Command = 0;
    std::string Argument;
  };
  // The length counts the command byte and the argument but not itself: "a.txt" gives 1 + 5 = 6,
  // and 4 + 6 = 10 bytes are consumed. Bytes of a following request stay out of that count. The
  // cap is judged from the length alone, before any payload arrives: 65536 still waits for more,
  // 65537 is bad. The s suffix keeps the NUL bytes, which would otherwise end the string.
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
    if (c.Status != TRequestParse::Complete) continue;
    EXPECT_EQ(parse.Consumed, c.Consumed) << c.What;
    EXPECT_EQ(parse.Request.Command, c.Command) << c.What;
    EXPECT_EQ(parse.Request.Argument, c.Argument) << c.What;
  }
}

TEST(UpdateProtocol, ReplyBytes) {
  const auto header = ReplyHeader(rspError, 16);
  // The length 16 is written as 00 00 00 10 after the code byte.
  EXPECT_EQ(std::string(header.data(), header.size()), "\x02\0\0\0\x10"s);
  const auto big = ReplyHeader(rspFileData, 0x7FFFFFFF);
  EXPECT_EQ(std::string(big.data(), big.size()), "\x01\x7F\xFF\xFF\xFF"s);
  // The body starts with the name exactly as it was asked for, with no separator before the fixed
  // text.
  EXPECT_EQ(FileNotFoundBody("a.txt"), "a.txt\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA\x21");
}

TEST(UpdateProtocol, RequestFramesAreWhatTheServerParses) {
  const std::pair<std::string, TRequest> cases[] = {
      {FileListRequestFrame(), TRequest{cmdGetFileList, ""}},
      {FileRequestFrame("a.txt"), TRequest{cmdGetFile, "a.txt"}},
      {FileRequestFrame(kChineseName), TRequest{cmdGetFile, kChineseName}},
  };
  for (const auto& [frame, request] : cases) {
    const TRequestParse parse = ParseRequest(frame);
    ASSERT_EQ(parse.Status, TRequestParse::Complete);
    EXPECT_EQ(parse.Consumed, frame.size());
    EXPECT_EQ(parse.Request.Command, request.Command);
    EXPECT_EQ(parse.Request.Argument, request.Argument);
  }
  EXPECT_EQ(FileListRequestFrame(), "\0\0\0\1\0"s);
  // The builder refuses an empty name, although ParseRequest accepts a frame without one.
  EXPECT_THROW(FileRequestFrame(""), std::invalid_argument);
  // The command byte takes one of the allowed bytes, so the longest name is one short of
  // kMaxRequestLength.
  EXPECT_NO_THROW(FileRequestFrame(std::string(kMaxRequestLength - 1, 'a')));
  EXPECT_THROW(FileRequestFrame(std::string(kMaxRequestLength, 'a')), std::invalid_argument);
}

TEST(UpdateProtocol, ReplyHeaders) {
  struct Case {
    std::string Bytes;
    uint8_t Code;
    uint32_t Length;
    std::string Error;
  };
  // A length with the top bit set counts as negative: 80 00 00 00 is -2147483648. Anything up to
  // 0x7FFFFFFF passes, as replies have no smaller cap here.
  const Case cases[] = {
      {"\0\0\0\0\0"s, rspFileList, 0, ""},
      {"\1\0\0\1\0"s, rspFileData, 256, ""},
      {"\2\0\0\0\x10"s, rspError, 16, ""},
      {"\1\x7F\xFF\xFF\xFF"s, rspFileData, 0x7FFFFFFF, ""},
      {"\3\0\0\0\0"s, 0, 0, "unknown reply code 3"},
      {"\xFF\0\0\0\0"s, 0, 0, "unknown reply code 255"},
      {"\0\x80\0\0\0"s, 0, 0, "negative length (-2147483648)"},
      {"\1\xFF\xFF\xFF\xFF"s, 0, 0, "negative length (-1)"},
  };
  for (const Case& c : cases) {
    // A case with an error text has to throw, so its Code and Length are not looked at.
    if (!c.Error.empty()) {
      EXPECT_THAT([&] { ParseReplyHeader(c.Bytes); },
                  testing::ThrowsMessage<TProtocolError>(HasSubstr(c.Error)));
      continue;
    }
    const TReplyHeader header = ParseReplyHeader(c.Bytes);
    EXPECT_EQ(header.Code, c.Code);
    EXPECT_EQ(header.Length, c.Length);
  }
}

}  // namespace
}  // namespace zv
