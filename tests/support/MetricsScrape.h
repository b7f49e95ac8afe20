#pragma once

// One scrape of zvud's metrics endpoint, as a test reads it.

#include <cstdint>
#include <map>
#include <string>

namespace zv::test {

// The samples of a metrics body: name with labels -> value.
std::map<std::string, std::string> MetricSamples(const std::string& body);

// GET /metrics on 127.0.0.1:port; expects status 200 and the Prometheus text
// format (a failed expectation fails the test), and returns its samples.
std::map<std::string, std::string> ScrapeMetrics(uint16_t port);

}  // namespace zv::test
