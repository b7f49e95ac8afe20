// The PROXY header parser, on whatever a peer may send first.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "net/ProxyHeader.h"

using namespace zv;

namespace {

bool SameParse(const TProxyHeaderParse& a, const TProxyHeaderParse& b) {
  return a.Status == b.Status && a.Consumed == b.Consumed && a.SourceAddress == b.SourceAddress &&
         a.Local == b.Local;
}

// An address in the form the parser names clients: IPv4 dotted decimal, or IPv6
// other than IPv4-mapped, each spelled as inet_ntop spells it.
bool CanonicalAddress(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> again{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return inet_ntop(AF_INET, bytes.data(), again.data(), again.size()) && text == again.data();
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  const bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF &&
                      std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; });
  return !mapped && inet_ntop(AF_INET6, bytes.data(), again.data(), again.size()) &&
         text == again.data();
}

// The 16 bytes of the address `text` spells in `family`, an IPv4 address as its
// IPv4-mapped IPv6 form, so that both spellings of one client compare equal;
// nullopt unless every byte of `text` is part of the address.
std::optional<std::array<unsigned char, 16>> ClientBytes(int family, std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  if (family == AF_INET6) {
    if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
  }
  bytes[10] = bytes[11] = 0xFF;
  if (inet_pton(AF_INET, terminated.c_str(), bytes.data() + 12) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<unsigned char, 16>> ClientBytes(std::string_view text) {
  auto bytes = ClientBytes(AF_INET, text);
  return bytes ? bytes : ClientBytes(AF_INET6, text);
}

// A port as a balancer writes it: the plain decimal of a number up to 65535.
bool CanonicalPort(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size() && value <= 0xFFFF &&
         std::to_string(value) == text;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return fields;
    start = space + 1;
  }
}

// A v1 line names a client only through fields that are wholly an address of
// its family and canonical ports; the client named is its source field's.
void CheckV1Fields(std::string_view header, const TProxyHeaderParse& parse) {
  const std::vector<std::string_view> fields =
      Fields(header.substr(6, header.size() - 6 - 2));  // between "PROXY " and CRLF
  if (!parse.SourceAddress) {
    fuzz::Check(fields[0] == "UNKNOWN", "only UNKNOWN names no client");
    return;
  }
  fuzz::Check(fields.size() == 5 && (fields[0] == "TCP4" || fields[0] == "TCP6"),
              "a client comes with TCP4 or TCP6 and four fields");
  const int family = fields[0] == "TCP4" ? AF_INET : AF_INET6;
  const auto source = ClientBytes(family, fields[1]);
  fuzz::Check(source && ClientBytes(family, fields[2]), "both addresses are wholly addresses");
  fuzz::Check(source == ClientBytes(*parse.SourceAddress), "the client named is the source");
  fuzz::Check(CanonicalPort(fields[3]) && CanonicalPort(fields[4]), "ports in canonical form");
}

void CheckComplete(std::string_view input, const TProxyHeaderParse& parse) {
  const bool v1 = input[0] == 'P';
  fuzz::Check(parse.Consumed <= input.size(), "header within the input");
  fuzz::Check(parse.Consumed <= (v1 ? kMaxProxyHeaderV1 : kMaxProxyHeaderV2), "header bounded");
  fuzz::Check(!parse.SourceAddress || CanonicalAddress(*parse.SourceAddress),
              "a client named in canonical form");
  // The byte after the v2 signature holds version 2 and the command, LOCAL being 0.
  const bool localCommand = !v1 && static_cast<uint8_t>(input[12]) == 0x20;
  fuzz::Check(parse.Local == localCommand, "local exactly for a v2 LOCAL header");
  fuzz::Check(!parse.Local || !parse.SourceAddress, "a local connection names no client");
  // Bytes behind the header belong to the update protocol, and a cut header waits.
  const std::string_view header = input.substr(0, parse.Consumed);
  fuzz::Check(SameParse(ParseProxyHeader(header), parse), "the header alone parses the same");
  fuzz::Check(
      ParseProxyHeader(header.substr(0, header.size() - 1)).Status == TProxyHeaderParse::NeedMore,
      "a cut header needs more");
  if (v1) {
    fuzz::Check(header.ends_with("\r\n"), "a v1 line ends with CRLF");
    CheckV1Fields(header, parse);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::InputText(data, size);
  const TProxyHeaderParse parse = ParseProxyHeader(input);
  switch (parse.Status) {
    case TProxyHeaderParse::Complete:
      CheckComplete(input, parse);
      break;
    case TProxyHeaderParse::NeedMore:
      fuzz::Check(
          input.empty() || input.size() < (input[0] == 'P' ? kMaxProxyHeaderV1 : kMaxProxyHeaderV2),
          "waits only below the longest header");
      fuzz::Check(!parse.SourceAddress && parse.Consumed == 0 && !parse.Local,
                  "nothing taken while waiting");
      break;
    case TProxyHeaderParse::Bad: {
      // More bytes never mend a refused beginning.
      const std::string longer = std::string(input) + "\r\n";
      fuzz::Check(ParseProxyHeader(longer).Status == TProxyHeaderParse::Bad, "bad stays bad");
      fuzz::Check(!parse.SourceAddress && parse.Consumed == 0 && !parse.Local,
                  "nothing taken from a bad header");
      break;
    }
  }
  return 0;
}
