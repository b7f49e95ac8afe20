/*
 * Fetches /metrics over HTTP and turns the text body into a map from sample name to value. A
 * failed expectation is not fatal, so the body is still parsed and returned.
 */
#include "support/MetricsScrape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/HttpClient.h"

namespace zv::test {

std::map<std::string, std::string> MetricSamples(const std::string& body) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, since label values may hold spaces: `a{b="c d"} 5` gives `a{b="c
    // d"}` and `5`.
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

std::map<std::string, std::string> ScrapeMetrics(uint16_t port) {
  const THttpReply reply = HttpExchange(port, HttpGet("/metrics"));
  EXPECT_EQ(reply.Status, 200) << reply.Head;
  EXPECT_THAT(reply.Head,
              testing::HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8"));
  return MetricSamples(reply.Body);
}

}  // namespace zv::test
