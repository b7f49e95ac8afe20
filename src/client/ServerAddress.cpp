/*
 * Splits a server name into host and port by its brackets and colons, and joins the two again for
 * messages. Only the shape is checked here: the host must not be empty and the port must be a
 * valid number.
 */
#include "client/ServerAddress.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "net/PortNumber.h"

namespace zv {
namespace {

uint16_t ParsePort(std::string_view text, std::string_view whole) {
  unsigned port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The end check refuses trailing text such as "80x", and an empty port fails as no number.
  // Parsing into a wider type lets 65537 be refused here instead of wrapping to 1 in the cast
  // below.
  if (error != std::errc() || end != text.data() + text.size() || !IsPortNumber(port)) {
    throw std::invalid_argument("\"" + std::string(whole) + "\": the port must be 1 to 65535");
  }
  return static_cast<uint16_t>(port);
}

}  // namespace

TServerAddress ParseServerAddress(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  bool hasPort = false;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) {
      throw std::invalid_argument("\"" + std::string(text) + "\": \"]\" is missing");
    }
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) {
      throw std::invalid_argument("\"" + std::string(text) + "\": only \":PORT\" may follow \"]\"");
    }
    // "[::1]" keeps the default port, while "[::1]:" counts as having a port, an empty one, which
    // ParsePort refuses.
    hasPort = !rest.empty();
    port = hasPort ? rest.substr(1) : rest;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty()) throw std::invalid_argument("\"" + std::string(text) + "\": no host name");
  TServerAddress address{std::string(host), kDefaultServerPort};
  if (hasPort) address.Port = ParsePort(port, text);
  return address;
}

std::string AddressText(const TServerAddress& address) {
  const bool v6 = address.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.Port);
}

}  // namespace zv
