// The metrics endpoint over real sockets: what each request gets, and the
// limits that keep a peer from holding it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "daemon/MetricsEndpoint.h"
#include "daemon/MetricsText.h"
#include "support/HttpClient.h"
#include "support/TestClient.h"
#include "support/Wait.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr std::string_view kBody = "zvud_connections 3\n";
constexpr std::string_view kPage = "<p>status</p>\n";
constexpr std::string_view kPageHeader = "X-Page: status\r\n";

class MetricsEndpoint : public testing::Test {
 protected:
  std::unique_ptr<TMetricsEndpoint> Start(TMetricsEndpoint::TLimits limits = {}) {
    std::vector<TEndpointPage> pages{
        {.Path = "/metrics",
         .ContentType = std::string(kMetricsContentType),
         .Source =
             [this] {
               ++Scrapes;
               return std::string(kBody);
             }},
        {.Path = "/",
         .ContentType = "text/html",
         .Source = [] { return std::string(kPage); },
         .Headers = std::string(kPageHeader)},
    };
    return std::make_unique<TMetricsEndpoint>("127.0.0.1", 0, std::move(pages), limits);
  }
  std::atomic<int> Scrapes{0};
};

TEST_F(MetricsEndpoint, OnlyAGetOfAPageIsAnswered) {
  const auto endpoint = Start();
  struct TCase {
    std::string Request;
    int Status;
    std::string Body;
    bool IsPage = false;  // the status page rather than the metrics
  };
  const TCase cases[] = {
      {test::HttpGet("/metrics"), 200, std::string(kBody)},
      {test::HttpGet("/metrics?debug=1"), 200, std::string(kBody)},
      {"GET /metrics HTTP/1.0\n\n", 200, std::string(kBody)},
      // The absolute form, as a client sends it through a proxy.
      {test::HttpGet("http://127.0.0.1:9100/metrics?x=1"), 200, std::string(kBody)},
      {test::HttpGet("http://127.0.0.1:9100"), 200, std::string(kPage), true},
      {test::HttpGet("/metrics", "HEAD"), 200, ""},
      {test::HttpGet("/"), 200, std::string(kPage), true},
      {test::HttpGet("/?refresh=1"), 200, std::string(kPage), true},
      {test::HttpGet("/", "HEAD"), 200, "", true},
      {test::HttpGet("/", "POST"), 405, "405 Method Not Allowed\n"},
      {test::HttpGet("/index.html"), 404, "404 Not Found\n"},
      {test::HttpGet("//"), 404, "404 Not Found\n"},
      {test::HttpGet("/metrics/"), 404, "404 Not Found\n"},
      {test::HttpGet("/Metrics"), 404, "404 Not Found\n"},
      {test::HttpGet("/favicon.ico"), 404, "404 Not Found\n"},
      {test::HttpGet("/metrics", "POST"), 405, "405 Method Not Allowed\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 405,
       "405 Method Not Allowed\n"},
      {test::HttpGet("/metrics", "get"), 405, "405 Method Not Allowed\n"},
      {"GET /metrics HTTP/2.0\r\n\r\n", 400, "400 Bad Request\n"},
      {"hello\r\n", 400, "400 Bad Request\n"},
      {test::Frame(""), 400, "400 Bad Request\n"},  // the update protocol's list request
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Request.substr(0, 60));
    const test::THttpReply reply = test::HttpExchange(endpoint->Port(), c.Request);
    EXPECT_TRUE(reply.Closed);
    EXPECT_EQ(reply.Status, c.Status);
    EXPECT_EQ(reply.Body, c.Body);
    EXPECT_THAT(reply.Head, HasSubstr("\r\nConnection: close"));
    if (c.Status == 200 && c.IsPage) {
      EXPECT_THAT(reply.Head, HasSubstr("\r\nContent-Type: text/html\r\n"));
      EXPECT_THAT(reply.Head + "\r\n", HasSubstr("\r\n" + std::string(kPageHeader)));
      EXPECT_THAT(reply.Head,
                  HasSubstr("\r\nContent-Length: " + std::to_string(kPage.size()) + "\r\n"));
    } else if (c.Status == 200) {
      EXPECT_THAT(reply.Head, HasSubstr("\r\nContent-Type: " + std::string(kMetricsContentType)));
      EXPECT_THAT(reply.Head, testing::Not(HasSubstr(std::string(kPageHeader))));
      EXPECT_THAT(reply.Head,
                  HasSubstr("\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n"));
    }
    if (c.Status == 405) {
      EXPECT_THAT(reply.Head, HasSubstr("\r\nAllow: GET, HEAD"));
    }
  }
  EXPECT_EQ(Scrapes, 5);
}

TEST_F(MetricsEndpoint, AHeadSentInPiecesIsAnswered) {
  const auto endpoint = Start();
  test::TTestClient client(endpoint->Port());
  const std::string request = test::HttpGet("/metrics");
  for (const char c : request) client.Send(std::string_view(&c, 1));
  std::string received;
  ASSERT_TRUE(client.ClosedByServer(15s, &received));
  EXPECT_THAT(received, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(received, testing::EndsWith(std::string(kBody)));
}

TEST_F(MetricsEndpoint, AHeadThatDoesNotEndInTimeLosesItsConnection) {
  const auto endpoint = Start({.RequestTime = 300ms});
  test::TTestClient slow(endpoint->Port());
  slow.Send("GET /metrics HTTP/1.1\r\n");
  std::string received;
  EXPECT_TRUE(slow.ClosedByServer(15s, &received));
  EXPECT_EQ(received, "");
  EXPECT_EQ(Scrapes, 0);
}

TEST_F(MetricsEndpoint, ConnectionsBeyondTheCapAreClosedAndTheRestStillServed) {
  const auto endpoint = Start({.RequestTime = 60s, .MaxConnections = 4});
  std::vector<std::unique_ptr<test::TTestClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<test::TTestClient>(endpoint->Port()));
    idle.back()->Send("GET /metrics HTTP/1.1\r\n");
  }
  // The four are being served: the next one is closed without a word.
  const test::THttpReply refused = test::HttpExchange(endpoint->Port(), test::HttpGet("/metrics"));
  EXPECT_TRUE(refused.Closed);
  EXPECT_EQ(refused.Status, 0);
  // One of the four ends its head: it is answered, and once it has gone its
  // place is free again.
  idle.front()->Send("\r\n");
  std::string received;
  ASSERT_TRUE(idle.front()->ClosedByServer(15s, &received));
  EXPECT_THAT(received, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  idle.erase(idle.begin());
  EXPECT_TRUE(test::WaitFor(
      [&] { return test::HttpExchange(endpoint->Port(), test::HttpGet("/metrics")).Status == 200; },
      15s));
}

TEST_F(MetricsEndpoint, AnAddressThatCannotBeHadIsAnError) {
  const auto endpoint = Start();
  EXPECT_THROW(TMetricsEndpoint("127.0.0.1", endpoint->Port(), {}, {}), std::system_error);
  EXPECT_THAT(endpoint->Url("/metrics"),
              testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/metrics"));
}

}  // namespace
}  // namespace zv
