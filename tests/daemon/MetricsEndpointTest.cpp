// The metrics endpoint over real sockets: what each request gets, and the
// limits that keep a peer from holding it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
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
        // Far more than the sockets' buffers hold: a peer that does not read
        // it keeps its connection being answered.
        {.Path = "/large",
         .ContentType = "text/plain",
         .Source =
             [this] {
               ++LargeReplies;
               return std::string(size_t{32} << 20, 'x');
             }},
    };
    return std::make_unique<TMetricsEndpoint>("127.0.0.1", 0, std::move(pages), limits, Lockouts);
  }
  std::atomic<int> Scrapes{0};
  std::atomic<int> LargeReplies{0};
  TEndpointLockouts Lockouts;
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

// A client of 127.0.0.`host`: every address of 127.0.0.0/8 is this machine's.
std::unique_ptr<test::TTestClient> ClientFrom(uint16_t port, uint32_t host) {
  return std::make_unique<test::TTestClient>(port, TLoopbackOptions{.Source = 0x7F000000 | host});
}

// A scrape from 127.0.0.`host`: the status of its reply, 0 when it was closed unanswered.
int ScrapeFrom(uint16_t port, uint32_t host) {
  const auto client = ClientFrom(port, host);
  client->Send(test::HttpGet("/metrics"));
  std::string reply;
  if (!client->ClosedByServer(15s, &reply)) return -1;
  return reply.starts_with("HTTP/1.1 200 ") ? 200 : (reply.empty() ? 0 : 1);
}

// The positions of `clients` that the endpoint has closed.
std::vector<size_t> Closed(std::vector<std::unique_ptr<test::TTestClient>>& clients) {
  std::vector<size_t> closed;
  for (size_t i = 0; i < clients.size(); ++i) {
    if (clients[i]->ClosedByServer(50ms)) closed.push_back(i);
  }
  return closed;
}

size_t ClosedCount(std::vector<std::unique_ptr<test::TTestClient>>& clients) {
  return Closed(clients).size();
}

// Whatever a connection that is not being answered is doing, a new one takes
// its place when the slots are full; the one that came first goes.
TEST_F(MetricsEndpoint, AnIdleConnectionGivesWayToANewOne) {
  struct TCase {
    std::string Idle;  // what each idle connection does
    std::string Sent;
    bool ReadsReply = false;
  };
  const TCase cases[] = {
      {"sends nothing", ""},
      {"sends part of a head", "GET /metrics HTTP/1.1\r\n"},
      {"took its reply and stays", test::HttpGet("/metrics"), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Idle);
    const auto endpoint = Start({.RequestTime = 60s, .MaxConnections = 4});
    std::vector<std::unique_ptr<test::TTestClient>> idle;
    for (uint32_t host = 2; host <= 5; ++host) {
      idle.push_back(ClientFrom(endpoint->Port(), host));
      if (!c.Sent.empty()) idle.back()->Send(c.Sent);
      if (c.ReadsReply) {
        EXPECT_THAT(idle.back()->ReadAvailable(), HasSubstr("200 OK"));
      }
    }
    ASSERT_TRUE(test::WaitFor([&] { return Scrapes == (c.ReadsReply ? 4 : 0); }, 15s));
    EXPECT_EQ(ScrapeFrom(endpoint->Port(), 1), 200);
    // A connection that took its reply has seen its end already.
    if (!c.ReadsReply) {
      EXPECT_EQ(Closed(idle), std::vector<size_t>{0});
    }
    EXPECT_EQ(Lockouts.Counts().Evicted, (std::array<uint64_t, 2>{1, 0}));
    EXPECT_EQ(Lockouts.Counts().Refused, (std::array<uint64_t, 2>{0, 0}));
    Lockouts.Evicted[0] = 0;
    Scrapes = 0;
  }
}

// Connections being answered (here: a reply their peers do not read) never
// give way: a new one is refused, and served once one of them has gone.
TEST_F(MetricsEndpoint, WhenEveryConnectionIsBeingAnsweredANewOneIsRefused) {
  const auto endpoint = Start({.RequestTime = 60s, .MaxConnections = 2});
  std::vector<std::unique_ptr<test::TTestClient>> readers;
  for (uint32_t host = 2; host <= 3; ++host) {
    readers.push_back(ClientFrom(endpoint->Port(), host));
    readers.back()->Send(test::HttpGet("/large"));
  }
  ASSERT_TRUE(test::WaitFor([&] { return LargeReplies == 2; }, 15s));
  EXPECT_EQ(ScrapeFrom(endpoint->Port(), 1), 0);
  EXPECT_EQ(Lockouts.Counts().Refused, (std::array<uint64_t, 2>{1, 0}));
  EXPECT_EQ(Lockouts.Counts().Evicted, (std::array<uint64_t, 2>{0, 0}));
  readers.pop_back();
  EXPECT_TRUE(test::WaitFor([&] { return ScrapeFrom(endpoint->Port(), 1) == 200; }, 15s));
}

// One address holds PerAddress connections and no more: its next one takes the
// place of its own first idle one, never another address's, and is refused when
// its own are all being answered while other addresses are still served.
TEST_F(MetricsEndpoint, OneAddressHoldsItsShareAndNoMore) {
  const auto endpoint = Start({.RequestTime = 60s, .MaxConnections = 32, .PerAddress = 4});
  std::vector<std::unique_ptr<test::TTestClient>> mine, others;
  for (int i = 0; i < 4; ++i) {
    mine.push_back(ClientFrom(endpoint->Port(), 2));
    others.push_back(ClientFrom(endpoint->Port(), 3));
  }
  // At the edge: four each, all held.
  EXPECT_EQ(ScrapeFrom(endpoint->Port(), 4), 200);
  EXPECT_EQ(ClosedCount(mine) + ClosedCount(others), 0u);
  EXPECT_EQ(Lockouts.Counts().Evicted, (std::array<uint64_t, 2>{0, 0}));
  // One more of 127.0.0.2: its first goes, and nothing of 127.0.0.3.
  EXPECT_EQ(ScrapeFrom(endpoint->Port(), 2), 200);
  EXPECT_TRUE(mine.front()->ClosedByServer(5s));
  mine.erase(mine.begin());
  EXPECT_EQ(ClosedCount(mine) + ClosedCount(others), 0u);
  EXPECT_EQ(Lockouts.Counts().Evicted, (std::array<uint64_t, 2>{0, 1}));

  // 127.0.0.2's four being answered: its fifth is refused, 127.0.0.4 served.
  mine.clear();
  std::vector<std::unique_ptr<test::TTestClient>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(ClientFrom(endpoint->Port(), 2));
    readers.back()->Send(test::HttpGet("/large"));
  }
  ASSERT_TRUE(test::WaitFor([&] { return LargeReplies == 4; }, 15s));
  EXPECT_EQ(ScrapeFrom(endpoint->Port(), 2), 0);
  EXPECT_EQ(Lockouts.Counts().Refused, (std::array<uint64_t, 2>{0, 1}));
  EXPECT_EQ(ScrapeFrom(endpoint->Port(), 4), 200);
}

TEST_F(MetricsEndpoint, AnAddressThatCannotBeHadIsAnError) {
  const auto endpoint = Start();
  EXPECT_THROW(TMetricsEndpoint("127.0.0.1", endpoint->Port(), {}, {}, Lockouts),
               std::system_error);
  EXPECT_THAT(endpoint->Url("/metrics"),
              testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/metrics"));
}

}  // namespace
}  // namespace zv
