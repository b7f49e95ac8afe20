#include "support/ZvudLog.h"

#include <charconv>
#include <limits>
#include <string>
#include <string_view>

namespace zv::test {

namespace {

// The port written between `label` and `suffix` at the end of `line`; 0 unless
// exactly a port's number stands there.
uint16_t PortBetween(const std::string& line, const std::string& label, std::string_view suffix) {
  const size_t at = line.rfind(label);
  if (at == std::string::npos || !line.ends_with(suffix)) return 0;
  const char* const first = line.data() + at + label.size();
  const char* const last = line.data() + line.size() - suffix.size();
  unsigned port = 0;
  const auto [end, error] = std::from_chars(first, last, port);
  // Anything after the number, or a number no port can have, is not the line we know.
  if (error != std::errc() || end != last || port > std::numeric_limits<uint16_t>::max()) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace

uint16_t NextPublishedPort(TChildProcess& zvud, std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = zvud.NextLineWith(" INFO publishing ", timeout);
  return line ? PortBetween(*line, ", port ", "") : 0;
}

uint16_t MetricsPort(TChildProcess& zvud, std::chrono::milliseconds timeout) {
  if (!zvud.WaitForOutput("/metrics\n", timeout)) return 0;
  const std::string& output = zvud.Output();
  const size_t start = output.find(" INFO metrics on http://");
  if (start == std::string::npos) return 0;
  const std::string line = output.substr(start, output.find('\n', start) - start);
  return PortBetween(line, ":", "/metrics");
}

}  // namespace zv::test
