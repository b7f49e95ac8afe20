/*
 * Feeds byte strings to ParseProxyHeader and checks when it answers Complete, NeedMore or Bad, for
 * both the text form (v1) and the binary form (v2) of the PROXY protocol header. Small builders
 * assemble v2 headers from raw numbers, and one shared table of valid headers drives two tests:
 * one parses each header whole, alone and with stream bytes behind it, the other parses every
 * shorter beginning of it. Two further tables hold input that must be refused, the last of them
 * input that is cut off but already beyond repair. The parser is called afresh on the whole input
 * each time, so no test depends on an earlier call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ProxyHeader.h"

namespace zv {
namespace {

using namespace std::string_literals;
using TStatus = TProxyHeaderParse::TStatus;

// The length is given because the fifth byte is NUL, where a plain C string would end.
const std::string kSignature{"\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12};

// A v2 header: signature, version and command, family, big-endian length, block.
std::string V2(uint8_t versionAndCommand, uint8_t family, const std::string& block) {
  std::string header = kSignature;
  header += static_cast<char>(versionAndCommand);
  header += static_cast<char>(family);
  // The high byte of the length goes first: a block of 12 bytes is written as 00 0C, one of 65535
  // as FF FF. A longer block would lose its upper bits here and no longer match its length, so
  // callers stay within 0xFFFF.
  header += static_cast<char>(block.size() >> 8);
  header += static_cast<char>(block.size() & 0xFF);
  return header + block;
}

// Taking int lets values above 127, such as 0xB8, be listed without a narrowing error; the cast
// then stores each one as a single byte.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// 10.0.0.5:40000 to 192.168.1.2:9000.
const std::string kIPv4Block = Bytes({10, 0, 0, 5, 192, 168, 1, 2, 0x9C, 0x40, 0x23, 0x28});
// 2001:db8::7 to 2001:db8::1, ports 1 and 2.
const std::string kIPv6Block =
    Bytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,  //
           0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  //
           0,    1,    0,    2});
const std::string kMappedBlock = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 172, 16, 0, 9,  //
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0,   0,  0, 1,  //
                                        0, 1, 0, 2});
// Two TLVs: an authority "zv" and a unique id of one byte.
const std::string kTlvs = Bytes({0x02, 0x00, 0x02, 'z', 'v', 0x05, 0x00, 0x01, 0x42});

// Eight groups of four digits and seven colons make 39 characters. The line below is then 14 + 39
// + 1 + 39 + 12 + 2 = 107 bytes.
const std::string kLongestAddressV6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
// The longest line there is: 107 bytes.
const std::string kLongestUnknown =
    "PROXY UNKNOWN " + kLongestAddressV6 + " " + kLongestAddressV6 + " 65535 65535\r\n";

struct TValidCase {
  const char* Name;
  std::string Header;
  std::optional<std::string> Source;  // nullopt: the socket's own address stands
  bool Local = false;                 // the balancer's own connection, not a client's
};

// The table is built once, at the first call, and shared by reference. A row added here is checked
// both as a whole header and at every cut, so its Header must be exactly one header with nothing
// behind it. The longest v2 row has 16 + 65535 = 65551 bytes, which the cutting test parses once
// for each shorter length.
const std::vector<TValidCase>& ValidCases() {
  static const std::vector<TValidCase> cases{
      {.Name = "v1 TCP4",
       .Header = "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n",
       .Source = "192.168.0.1"},
      {.Name = "v1 TCP4, ports 0 and 65535",
       .Header = "PROXY TCP4 127.0.0.2 127.0.0.1 0 65535\r\n",
       .Source = "127.0.0.2"},
      {.Name = "v1 TCP6",
       .Header = "PROXY TCP6 2001:db8::7 2001:db8::1 1 2\r\n",
       .Source = "2001:db8::7"},
      {.Name = "v1 TCP6 in another spelling",
       .Header = "PROXY TCP6 2001:DB8:0:0:0:0:0:7 ::1 1 2\r\n",
       .Source = "2001:db8::7"},
      {.Name = "v1 TCP6 of an IPv4 client",
       .Header = "PROXY TCP6 ::ffff:172.16.0.9 ::1 1 2\r\n",
       .Source = "172.16.0.9"},
      {.Name = "v1 TCP6 longest",
       .Header = "PROXY TCP6 " + kLongestAddressV6 + " " + kLongestAddressV6 + " 65535 65535\r\n",
       .Source = kLongestAddressV6},
      {.Name = "v1 UNKNOWN", .Header = "PROXY UNKNOWN\r\n", .Source = std::nullopt},
      {.Name = "v1 UNKNOWN, longest line", .Header = kLongestUnknown, .Source = std::nullopt},
      {.Name = "v2 PROXY TCP4", .Header = V2(0x21, 0x11, kIPv4Block), .Source = "10.0.0.5"},
      {.Name = "v2 PROXY TCP4 with TLVs",
       .Header = V2(0x21, 0x11, kIPv4Block + kTlvs),
       .Source = "10.0.0.5"},
      {.Name = "v2 PROXY TCP6", .Header = V2(0x21, 0x21, kIPv6Block), .Source = "2001:db8::7"},
      {.Name = "v2 PROXY TCP6 of an IPv4 client",
       .Header = V2(0x21, 0x21, kMappedBlock),
       .Source = "172.16.0.9"},
      {.Name = "v2 PROXY, unspecified family",
       .Header = V2(0x21, 0x00, ""),
       .Source = std::nullopt},
      {.Name = "v2 LOCAL", .Header = V2(0x20, 0x00, ""), .Source = std::nullopt, .Local = true},
      {.Name = "v2 LOCAL ignores its block",
       .Header = V2(0x20, 0x11, kIPv4Block),
       .Source = std::nullopt,
       .Local = true},
      {.Name = "v2 LOCAL ignores any family",
       .Header = V2(0x20, 0x77, "abc"),
       .Source = std::nullopt,
       .Local = true},
      {.Name = "v2 longest",
       .Header = V2(0x21, 0x11, kIPv4Block + std::string(0xFFFF - kIPv4Block.size(), 'x')),
       .Source = "10.0.0.5"},
  };
  return cases;
}

// Of the headers that name no client, only v2 LOCAL says the balancer itself is
// the peer: v1 UNKNOWN and v2 PROXY with no family still relay someone.
TEST(ProxyHeader, ValidHeadersNameTheirClientAndLeaveTheStreamAfterThem) {
  const std::string request("\x00\x00\x00\x00", 4);  // the list request that follows
  for (const TValidCase& c : ValidCases()) {
    SCOPED_TRACE(c.Name);
    // Consumed must be the same with and without the bytes behind the header. Otherwise the caller
    // would lose the start of the request or read the end of the header as input.
    for (const std::string& input : {c.Header, c.Header + request}) {
      const TProxyHeaderParse parse = ParseProxyHeader(input);
      EXPECT_EQ(parse.Status, TProxyHeaderParse::Complete);
      EXPECT_EQ(parse.Consumed, c.Header.size());
      // The comparison is by text, so the parser must return one normal spelling:
      // 2001:DB8:0:0:0:0:0:7 has to come back as 2001:db8::7.
      EXPECT_EQ(parse.SourceAddress, c.Source);
      // The bytes are the address the text spells.
      EXPECT_EQ(parse.SourceBytes,
                c.Source ? std::optional(ParseAddressPrefix(*c.Source).Bytes) : std::nullopt);
      EXPECT_EQ(parse.Local, c.Local);
    }
  }
}

// Cuts start at zero, so an empty input also needs more, and end one byte short of the whole. A v1
// line is thus not complete at its CR, nor a v2 LOCAL header before its ignored block has arrived
// in full.
TEST(ProxyHeader, EveryCutOfAValidHeaderNeedsMore) {
  for (const TValidCase& c : ValidCases()) {
    SCOPED_TRACE(c.Name);
    for (size_t size = 0; size < c.Header.size(); ++size) {
      ASSERT_EQ(ParseProxyHeader(std::string_view(c.Header).substr(0, size)).Status,
                TProxyHeaderParse::NeedMore)
          << size << " bytes";
    }
  }
}

struct TBadCase {
  const char* Name;
  std::string Input;
};

TEST(ProxyHeader, MalformedHeadersAreRefused) {
  // Ends with a space, so each row that uses it goes wrong only in what it appends: the ports or
  // the line end.
  const std::string tcp4 = "PROXY TCP4 1.2.3.4 5.6.7.8 ";
  // Apart from its one defect each row is kept as close to a valid header as it can be, so that
  // the defect is what gets it refused. Rows with a NUL use the s suffix, which keeps the bytes
  // after it. The length rows turn on the limit of 107: 14 + 93 = 107 bytes leave no room for a
  // line end, and with 92 letters the CR is byte 107 and the LF would be byte 108.
  const TBadCase cases[] = {
      {"an update request", std::string("\x00\x00\x00\x00", 4)},
      {"another protocol", "GET / HTTP/1.0\r\n"},
      {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"no protocol", "PROXY \r\n"},
      {"v1 family TCP5", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 family UDP4", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 UNKNOWN glued to more", "PROXY UNKNOWNX\r\n"},
      {"TCP4 with IPv6", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"TCP6 with IPv4", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"short IPv4", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"},
      {"IPv4 part above 255", "PROXY TCP4 256.2.3.4 5.6.7.8 1 2\r\n"},
      {"IPv4 leading zero", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n"},
      {"bad destination", "PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n"},
      {"IPv6 with a zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"},
      // An address is its text and nothing else: a C string would end at the NUL.
      {"NUL inside the source", "PROXY TCP4 127.0.0.1\0junk 127.0.0.1 1 2\r\n"s},
      {"NUL ending the source", "PROXY TCP4 127.0.0.1\0 127.0.0.1 1 2\r\n"s},
      {"NUL inside the destination", "PROXY TCP4 127.0.0.1 127.0.0.1\0junk 1 2\r\n"s},
      {"NUL inside an IPv6 source", "PROXY TCP6 ::1\0::2 ::1 1 2\r\n"s},
      {"NUL inside a port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\0 2\r\n"s},
      {"IPv4 source with a letter", "PROXY TCP4 1.2.3.4x 5.6.7.8 1 2\r\n"},
      {"port above 65535", tcp4 + "65536 2\r\n"},
      {"destination port above 65535", tcp4 + "1 65536\r\n"},
      {"negative port", tcp4 + "-1 2\r\n"},
      {"signed port", tcp4 + "+1 2\r\n"},
      {"six-digit port", tcp4 + "000001 2\r\n"},
      {"port with a leading zero", tcp4 + "080 2\r\n"},
      {"destination port with a leading zero", tcp4 + "1 0443\r\n"},
      {"port of two zeros", tcp4 + "00 2\r\n"},
      {"empty destination port", tcp4 + "1 \r\n"},
      {"hex port", tcp4 + "0x10 2\r\n"},
      {"port with a letter", tcp4 + "1a 2\r\n"},
      {"empty port", tcp4 + " 2\r\n"},
      {"missing port", tcp4 + "1\r\n"},
      {"extra field", tcp4 + "1 2 3\r\n"},
      {"two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
      {"trailing space", tcp4 + "1 2 \r\n"},
      {"tab for space", "PROXY TCP4\t1.2.3.4 5.6.7.8 1 2\r\n"},
      {"LF alone", tcp4 + "1 2\n"},
      {"CR alone", tcp4 + "1 2\rX"},
      {"line too long", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n"},
      {"107 bytes without an end", "PROXY UNKNOWN " + std::string(93, 'x')},
      {"CR as the 107th byte", "PROXY UNKNOWN " + std::string(92, 'x') + "\r\n"},
      {"v2 bad signature",
       [] {
         std::string header = V2(0x21, 0x11, kIPv4Block);
         // Index 6 lies within the 12 signature bytes, and the version, family, length and block
         // stay valid.
         header[6] = 'X';
         return header;
       }()},
      {"v2 signature cut by other bytes", kSignature.substr(0, 5) + "PROXY"},
      {"v2 version 1", V2(0x11, 0x11, kIPv4Block)},
      {"v2 version 3", V2(0x31, 0x11, kIPv4Block)},
      {"v2 command 2", V2(0x22, 0x11, kIPv4Block)},
      {"v2 UNIX family", V2(0x21, 0x31, std::string(216, '\0'))},
      {"v2 UDP over IPv4", V2(0x21, 0x12, kIPv4Block)},
      {"v2 UDP over IPv6", V2(0x21, 0x22, kIPv6Block)},
      {"v2 IPv4, no transport", V2(0x21, 0x10, kIPv4Block)},
      {"v2 unknown family", V2(0x21, 0x41, kIPv4Block)},
      {"v2 IPv4 block too short", V2(0x21, 0x11, kIPv4Block.substr(0, 11))},
      {"v2 IPv6 block too short", V2(0x21, 0x21, kIPv6Block.substr(0, 35))},
      {"v2 IPv6 family with an IPv4 block", V2(0x21, 0x21, kIPv4Block)},
  };
  for (const TBadCase& c : cases) {
    EXPECT_EQ(ParseProxyHeader(c.Input).Status, TProxyHeaderParse::Bad) << c.Name;
  }
}

// A stream that can no longer become a header is refused as soon as that shows,
// not after a wait for bytes that cannot help.
TEST(ProxyHeader, RefusesAsSoonAsTheBeginningCannotBeAHeader) {
  // Each input stops where the mistake first shows. The length row has its 16 fixed bytes and no
  // block, yet 00 0B announces 11 bytes where IPv4 needs 12, so it is refused without waiting for
  // them. The v2 signature row breaks at the fifth byte, which has to be NUL.
  const TBadCase cases[] = {
      {"first byte", std::string(1, '\0')},
      {"v1 prefix", "PROXI"},
      {"v2 signature", kSignature.substr(0, 4) + "X"},
      {"v2 version", kSignature + "\x11"},
      {"v2 family of a PROXY command", kSignature + "\x21\x31"},
      {"v2 length of an IPv4 block", kSignature + std::string("\x21\x11\x00\x0B", 4)},
      {"v1 line end", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
      {"v1 first 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x')},
  };
  for (const TBadCase& c : cases) {
    EXPECT_EQ(ParseProxyHeader(c.Input).Status, TProxyHeaderParse::Bad) << c.Name;
  }
  // One byte short of the limit may still end well.
  EXPECT_EQ(ParseProxyHeader("PROXY UNKNOWN " + std::string(92, 'x')).Status,
            TProxyHeaderParse::NeedMore);
  // Only the high byte of the length is here. The low byte may still bring it to 12 or more, so a
  // refusal would come too early.
  EXPECT_EQ(ParseProxyHeader(kSignature + std::string("\x21\x11\x00", 3)).Status,
            TProxyHeaderParse::NeedMore);
}

}  // namespace
}  // namespace zv
