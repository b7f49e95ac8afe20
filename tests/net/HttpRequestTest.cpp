// The request head of the metrics endpoint, on plain buffers: what is whole, what
// waits for more, what is refused, and the size limit.

#include <gtest/gtest.h>

#include <string>

#include "net/HttpRequest.h"

namespace zv {
namespace {

using TStatus = THttpRequestParse::TStatus;

// Rows that are not Complete leave Method and Path at their empty defaults, so the test also
// requires that a parse which stops early hands out neither: "GET /metr" has a readable method,
// yet Method must stay empty.
TEST(HttpRequest, HeadsAreTakenOrRefused) {
  struct TCase {
    std::string Input;
    TStatus Status;
    std::string Method = "";
    std::string Path = "";
  };
  // A std::string made from a bare literal stops at the first NUL, so rows that hold one pass a
  // length as well. Bytes after the blank line, such as the abc of the POST row, do not keep a
  // head from being Complete.
  const TCase cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9101\r\nAccept: */*\r\n\r\n",
       THttpRequestParse::Complete, "GET", "/metrics"},
      {"GET /metrics HTTP/1.0\n\n", THttpRequestParse::Complete, "GET", "/metrics"},
      {"HEAD /metrics?name[]=x HTTP/1.1\r\n\r\n", THttpRequestParse::Complete, "HEAD", "/metrics"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", THttpRequestParse::Complete, "POST", "/"},
      {"get /metrics HTTP/1.1\r\nX-Empty:\r\nX-Tab:\ta\tb\r\n\r\n", THttpRequestParse::Complete,
       "get", "/metrics"},
      {"", THttpRequestParse::NeedMore},
      {"GET /metrics HTTP/1.1", THttpRequestParse::NeedMore},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", THttpRequestParse::NeedMore},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r", THttpRequestParse::NeedMore},
      {"GET /metr", THttpRequestParse::NeedMore},
      {"GET /metrics HTTP/1.1\r", THttpRequestParse::NeedMore},
      // Wrong request lines are refused as soon as they can no longer be right.
      {std::string("\0\0\0\0", 4), THttpRequestParse::Bad},
      {"G(T", THttpRequestParse::Bad},
      {"GET /\x01", THttpRequestParse::Bad},
      {"GET /\xC0", THttpRequestParse::Bad},
      {"GET /metrics\r\n", THttpRequestParse::Bad},
      {"GET  /metrics HTTP/1.1\r\n", THttpRequestParse::Bad},
      {"GET /metrics HTTP/2.0\r\n", THttpRequestParse::Bad},
      {"GET /metrics HTTP/1.1 \r\n", THttpRequestParse::Bad},
      {"GET * HTTP/1.1\r\n", THttpRequestParse::Bad},
      {"GET /a\x01 HTTP/1.1\r\n", THttpRequestParse::Bad},
      {"GET /\xC0\xA1 HTTP/1.1\r\n", THttpRequestParse::Bad},
      {"G(T /metrics HTTP/1.1\r\n", THttpRequestParse::Bad},
      {"\r\nGET /metrics HTTP/1.1\r\n\r\n", THttpRequestParse::Bad},
      {"GET /metrics HTTP/1.1\r\r\n\r\n", THttpRequestParse::Bad},
      {std::string("GET /metrics HTTP/1.1\0\r\n", 25), THttpRequestParse::Bad},
      // Header lines: a token, then the colon at once; no folding, no controls.
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", THttpRequestParse::Bad},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", THttpRequestParse::Bad},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", THttpRequestParse::Bad},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", THttpRequestParse::Bad},
      {"GET / HTTP/1.1\r\nA: b\x7F\r\n\r\n", THttpRequestParse::Bad},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", THttpRequestParse::Bad},
  };
  for (const TCase& c : cases) {
    // PrintToString escapes control bytes, so a failing row with a NUL or a bare CR can still be
    // recognised in the output.
    SCOPED_TRACE(testing::PrintToString(c.Input));
    const THttpRequestParse parse = ParseHttpRequestHead(c.Input);
    EXPECT_EQ(parse.Status, c.Status);
    EXPECT_EQ(parse.Method, c.Method);
    EXPECT_EQ(parse.Path, c.Path);
  }
}

// A target is taken in origin form or, as HTTP/1.1 asks of servers, in absolute
// form, whose scheme and authority are dropped; the path never keeps its query.
TEST(HttpRequest, TargetsGiveTheirPath) {
  struct TCase {
    std::string Target;
    std::string Path;  // empty: the request is refused
  };
  const TCase cases[] = {
      {"/metrics", "/metrics"},
      {"/metrics?x=1", "/metrics"},
      {"http://127.0.0.1:9100/metrics?x=1", "/metrics"},
      {"http://host/metrics", "/metrics"},
      {"https://host/a/b?c/d", "/a/b"},
      {"HTTP://HOST/metrics", "/metrics"},
      {"hTtPs://host/metrics", "/metrics"},
      {"http://[::1]:9100/metrics", "/metrics"},
      {"http://host", "/"},
      {"http://host/", "/"},
      {"http://host?x=/metrics", "/"},
      {"http://host:9100?x=1", "/"},
      {"*", ""},
      {"127.0.0.1:9100", ""},
      {"metrics", ""},
      {"ftp://host/metrics", ""},
      {"httpx://host/metrics", ""},
      {"http:/host/metrics", ""},
      {"http:host/metrics", ""},
      {"http//host/metrics", ""},
      {"http://", ""},
      {"http:///metrics", ""},
      {"http://?x=1", ""},
      {"http://user@host/metrics", ""},
      {"http://host@evil/metrics", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Target);
    const THttpRequestParse parse =
        ParseHttpRequestHead("GET " + c.Target + " HTTP/1.1\r\nHost: host\r\n\r\n");
    // An empty Path can stand for refusal because the accepted rows yield at least a slash.
    // NeedMore is no valid outcome here, since each head is sent whole.
    EXPECT_EQ(parse.Status, c.Path.empty() ? THttpRequestParse::Bad : THttpRequestParse::Complete);
    EXPECT_EQ(parse.Path, c.Path);
  }
}

// Two requests arrive in one buffer. Consumed must be 34, the first head with its blank line, so
// that a caller who drops that many bytes finds the second request intact.
TEST(HttpRequest, TheHeadEndsAtItsBlankLine) {
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  const THttpRequestParse parse = ParseHttpRequestHead(head + "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parse.Status, THttpRequestParse::Complete);
  EXPECT_EQ(parse.Consumed, head.size());
  EXPECT_EQ(parse.Path, "/metrics");
}

TEST(HttpRequest, AHeadMustEndWithinTheLimit) {
  const std::string line = "GET /metrics HTTP/1.1\r\n";
  const std::string end = "\r\n";
  // Builds a head of exactly headSize bytes by padding one header value. The fixed parts take 23 +
  // 3 + 4 = 30 bytes, so a headSize of 100 gives 70 letters. The two line ends close the header
  // line and the head. A headSize below 30 would wrap the unsigned subtraction.
  const auto withHeader = [&](size_t headSize) {
    const std::string prefix = "X: ";
    return line + prefix +
           std::string(headSize - line.size() - prefix.size() - 2 * end.size(), 'a') + end + end;
  };
  EXPECT_EQ(ParseHttpRequestHead(withHeader(kMaxHttpHead)).Status, THttpRequestParse::Complete);
  // One byte over the limit is refused although the head is whole, so finding the blank line is
  // not enough.
  EXPECT_EQ(ParseHttpRequestHead(withHeader(kMaxHttpHead + 1)).Status, THttpRequestParse::TooLarge);
  // This head has no blank line, so its length alone decides. One byte under the limit the parser
  // still asks for more; at the limit no further byte could make the head fit, and the answer must
  // change from NeedMore to TooLarge.
  const std::string endless = line + "X: " + std::string(kMaxHttpHead, 'a');
  EXPECT_EQ(ParseHttpRequestHead(endless.substr(0, kMaxHttpHead - 1)).Status,
            THttpRequestParse::NeedMore);
  EXPECT_EQ(ParseHttpRequestHead(endless.substr(0, kMaxHttpHead)).Status,
            THttpRequestParse::TooLarge);
  // The second argument replaces the default limit, here with 64 bytes against an input of 100.
  EXPECT_EQ(ParseHttpRequestHead(std::string(100, 'G'), 64).Status, THttpRequestParse::TooLarge);
}

}  // namespace
}  // namespace zv
