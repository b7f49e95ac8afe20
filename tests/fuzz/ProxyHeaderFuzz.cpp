// The PROXY header parser, on whatever a peer may send first.

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

#include "FuzzCheck.h"
#include "net/ProxyHeader.h"

using namespace zv;

namespace {

bool SameParse(const TProxyHeaderParse& a, const TProxyHeaderParse& b) {
  return a.Status == b.Status && a.Consumed == b.Consumed && a.SourceAddress == b.SourceAddress;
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

void CheckComplete(std::string_view input, const TProxyHeaderParse& parse) {
  const bool v1 = input[0] == 'P';
  fuzz::Check(parse.Consumed <= input.size(), "header within the input");
  fuzz::Check(parse.Consumed <= (v1 ? kMaxProxyHeaderV1 : kMaxProxyHeaderV2), "header bounded");
  fuzz::Check(!parse.SourceAddress || CanonicalAddress(*parse.SourceAddress),
              "a client named in canonical form");
  // Bytes behind the header belong to the update protocol, and a cut header waits.
  const std::string_view header = input.substr(0, parse.Consumed);
  fuzz::Check(SameParse(ParseProxyHeader(header), parse), "the header alone parses the same");
  fuzz::Check(
      ParseProxyHeader(header.substr(0, header.size() - 1)).Status == TProxyHeaderParse::NeedMore,
      "a cut header needs more");
  if (v1) fuzz::Check(header.ends_with("\r\n"), "a v1 line ends with CRLF");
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
      fuzz::Check(!parse.SourceAddress && parse.Consumed == 0, "nothing taken while waiting");
      break;
    case TProxyHeaderParse::Bad: {
      // More bytes never mend a refused beginning.
      const std::string longer = std::string(input) + "\r\n";
      fuzz::Check(ParseProxyHeader(longer).Status == TProxyHeaderParse::Bad, "bad stays bad");
      break;
    }
  }
  return 0;
}
