#include "support/ZvudLog.h"

#include <charconv>
#include <limits>
#include <string>

namespace zv::test {

uint16_t NextPublishedPort(TChildProcess& zvud, std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = zvud.NextLineWith(" INFO publishing ", timeout);
  if (!line) return 0;
  const std::string label = ", port ";
  const size_t at = line->rfind(label);
  if (at == std::string::npos) return 0;
  const char* const first = line->data() + at + label.size();
  const char* const last = line->data() + line->size();
  unsigned port = 0;
  const auto [end, error] = std::from_chars(first, last, port);
  // Anything after the number, or a number no port can have, is not the line we know.
  if (error != std::errc() || end != last || port > std::numeric_limits<uint16_t>::max()) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace zv::test
