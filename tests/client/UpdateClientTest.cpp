// The client library over real sockets on 127.0.0.1, against servers that
// behave and servers that do not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FakeServer.h"
#include "client/ClientError.h"
#include "client/UpdateClient.h"
#include "protocol/UpdateProtocol.h"
#include "support/HeldPort.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ReplyBytes;
using testing::HasSubstr;

const std::string kList = "0,1.0.0.0\r\na.txt|3|900150983cd24fb0d6963f7d28e17f72|32\r\n";

// The short read timeout lets the cases with a silent server end quickly. Expected messages below
// contain "within 300 ms", so they must change along with it.
TClientLimits ShortLimits() {
  TClientLimits limits;
  limits.ConnectTimeout = 2s;
  limits.ReadTimeout = 300ms;
  return limits;
}

TServerAddress AddressOf(const test::TFakeServer& server) { return {"127.0.0.1", server.Port()}; }

// Takes the reply to the oldest open request, which must be for a file. The sink may get the body
// in several pieces, so they are joined; a "not found" reply becomes text too, which lets a test
// check either outcome with one comparison.
std::string Receive(TUpdateClient& client) {
  std::string body;
  const TFileReply reply = client.ReceiveFile([&body](std::string_view bytes) { body += bytes; });
  return reply.Found ? body : "not found: " + reply.ErrorText;
}

TEST(UpdateClient, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  // The server reads every request before it answers the first, and sends the
  // replies one byte at a time: only a client that pipelines and reassembles passes.
  test::TFakeServer server([](test::TFakeConnection& connection) {
    std::vector<std::string> requests;
    // A read that fails gives an empty string, so the comparison below fails and the script
    // returns, which closes the connection instead of waiting on.
    for (int i = 0; i < 4; ++i) requests.push_back(connection.ReadRequest().value_or(""));
    // The list request is a single zero byte, built by count because the plain literal "\0" would
    // convert to an empty string. The file requests are split after \x01 because a hex escape
    // takes in every hex digit that follows: "\x01a" would be the one byte 0x1A.
    if (requests != std::vector<std::string>{std::string(1, '\0'),
                                             "\x01"
                                             "a.txt",
                                             "\x01"
                                             "nope",
                                             "\x01"
                                             "empty"}) {
      return;
    }
    const std::string replies = ReplyBytes(rspFileList, kList) + ReplyBytes(rspFileData, "abc") +
                                ReplyBytes(rspError, FileNotFoundBody("nope")) +
                                ReplyBytes(rspFileData, "");
    for (const char c : replies) connection.Send(std::string_view(&c, 1));
    connection.Linger();
  });
  TUpdateClient client(AddressOf(server), ShortLimits());
  client.RequestFileList();
  client.RequestFile("a.txt");
  client.RequestFile("nope");
  client.RequestFile("empty");
  EXPECT_EQ(client.Outstanding(), 4u);
  const TFileList list = ParseFileList(client.ReceiveFileList());
  ASSERT_EQ(list.Entries.size(), 1u);
  EXPECT_EQ(Receive(client), "abc");
  EXPECT_EQ(Receive(client), "not found: nope文件不存在!");
  // Starts at a value the server never sends, so 0 afterwards proves that the length callback ran.
  // The sink itself must not be called for an empty file.
  uint32_t announced = 99;
  const TFileReply empty = client.ReceiveFile([](std::string_view) { FAIL(); },
                                              [&](uint32_t length) { announced = length; });
  EXPECT_TRUE(empty.Found);
  EXPECT_EQ(announced, 0u);
  EXPECT_EQ(client.Outstanding(), 0u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(UpdateClient, ASinkThatFailsLeavesTheConnectionInStep) {
  test::TFakeServer server(
      test::ReleaseScript(kList, {{"a.txt", std::string(100000, 'a')}, {"b.txt", "bee"}}));
  TUpdateClient client(AddressOf(server), ShortLimits());
  client.RequestFile("a.txt");
  client.RequestFile("b.txt");
  size_t calls = 0;
  EXPECT_THROW(client.ReceiveFile([&calls](std::string_view) {
    ++calls;
    throw std::runtime_error("disk full");
  }),
               std::runtime_error);
  // The sink is not called again once it has thrown, yet the rest of the 100,000 bytes must be
  // read off the connection. Otherwise the next reply would begin in the middle of a.txt and "bee"
  // would not be found.
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(Receive(client), "bee");
  EXPECT_EQ(client.FetchFileList().Entries.size(), 1u);
}

TEST(UpdateClient, MisbehavingServersGiveClearErrorsWithinTheTimeout) {
  // ListRequest picks the request the client makes, for the list or for a.txt, and Message is a
  // part of the error text expected for it.
  struct Case {
    const char* What;
    test::TFakeServer::TScript Script;
    bool ListRequest;
    std::string Message;
  };
  // Keeps the connection open after the bytes, so the client must judge by what it received or by
  // its timeout. The bytes are captured by value because the script runs on the server's thread
  // after this helper has returned.
  const auto replying = [](std::string bytes) {
    return [bytes](test::TFakeConnection& connection) {
      if (connection.ReadRequest()) connection.Send(bytes);
      connection.Linger();
    };
  };
  // Returns right after sending, upon which the server closes the socket and the client meets the
  // end of the stream.
  const auto closing = [](std::string bytes) {
    return [bytes](test::TFakeConnection& connection) {
      if (connection.ReadRequest()) connection.Send(bytes);
    };
  };
  // A reply starts with a code and four length bytes, so the first 15 bytes of a reply carry 10 of
  // its body and the first 7 carry 2. FF FF FF F0 is -16 as a signed 32-bit number, and 10 00 00
  // 00 is 268435456. Literals with zero bytes need the s suffix, as they would otherwise end at
  // the first zero.
  const Case cases[] = {
      {"unknown code", replying("\x07\0\0\0\0"s), true, "unknown reply code 7"},
      {"negative length", replying("\x01\xFF\xFF\xFF\xF0"), false, "negative length (-16)"},
      {"data for the list", replying(ReplyBytes(rspFileData, "x")), true,
       "answered the request for the file list with reply code 1"},
      {"list for a file", replying(ReplyBytes(rspFileList, kList)), false,
       "answered the request for \"a.txt\" with a file list"},
      {"list beyond the cap", replying("\x00\x7F\xFF\xFF\xFF"s + std::string(1000, 'x')), true,
       "announced a file list of 2147483647 bytes, more than the 268435456"},
      {"huge error text", replying("\x02\x10\0\0\0"s), false,
       "announced an error text of 268435456 bytes"},
      {"short list", closing(ReplyBytes(rspFileList, kList).substr(0, 15)), true,
       "closed the connection after 10 of the " + std::to_string(kList.size()) +
           " bytes announced for the file list"},
      {"short file", closing(ReplyBytes(rspFileData, "abcdef").substr(0, 7)), false,
       "closed the connection after 2 of the 6 bytes announced for \"a.txt\""},
      {"half a header", closing("\x01\0"s), false,
       "closed the connection before it answered the request for \"a.txt\""},
      {"stalled body", replying(ReplyBytes(rspFileData, "abcdef").substr(0, 7)), false,
       "within 300 ms after 2 of the 6 bytes announced for \"a.txt\""},
      {"no answer", replying(""), true, "no answer from 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    test::TFakeServer server(c.Script);
    // Declared after the server and so destroyed first: its socket closes, which ends the script's
    // Linger.
    TUpdateClient client(AddressOf(server), ShortLimits());
    try {
      if (c.ListRequest) {
        client.FetchFileListText();
      } else {
        client.RequestFile("a.txt");
        Receive(client);
      }
      ADD_FAILURE() << c.What << ": no error";
    } catch (const TClientError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.Message)) << c.What;
    }
  }
}

TEST(UpdateClient, ErrorKindsAndConnectFailures) {
  test::TFakeServer badCode([](test::TFakeConnection& connection) {
    if (connection.ReadRequest()) connection.Send("\x09\0\0\0\0"s);
    connection.Linger();
  });
  TUpdateClient client(AddressOf(badCode), ShortLimits());
  EXPECT_THROW(client.FetchFileListText(), TProtocolError);

  // Linger reads the request and throws it away, so the client sees an open connection that never
  // answers.
  test::TFakeServer silent([](test::TFakeConnection& connection) { connection.Linger(); });
  TUpdateClient waiting(AddressOf(silent), ShortLimits());
  EXPECT_THAT([&] { waiting.FetchFileListText(); },
              testing::ThrowsMessage<TConnectionError>(
                  HasSubstr("no answer from 127.0.0.1:" + std::to_string(silent.Port()) +
                            " within 300 ms to the request for the file list")));

  // Stays alive to the end of the test, so that no other process can take the port and accept the
  // connection.
  const test::THeldPort held(test::TPortHold::Refusing);
  const uint16_t closedPort = held.Port();
  EXPECT_THAT(
      [&] {
        // No request is made: the constructor itself connects and must throw.
        TUpdateClient(TServerAddress{"127.0.0.1", closedPort}, ShortLimits());
      },
      testing::ThrowsMessage<TConnectionError>(HasSubstr(
          "cannot connect to 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused")));
}

}  // namespace
}  // namespace zv
