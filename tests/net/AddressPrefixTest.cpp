/*
 * Checks how lists of addresses and prefixes are read, shown and matched. A list goes through
 * ParseAddressPrefixes and is compared by its text from AddressPrefixesText, or by the reason it
 * was refused; PrefixesContain is then tried with addresses just inside and just outside. IPv4
 * addresses are handled in their IPv6-mapped form, so one 16-byte address type serves both
 * families.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "net/AddressPrefix.h"

namespace zv {
namespace {

// What a list reads back as, or the start of the reason it is refused.
struct TParsed {
  // Unset when the list was refused; Reason is then the message, and otherwise empty.
  std::optional<std::string> Text;
  std::string Reason;
};

TParsed Parse(const std::string& list) {
  try {
    return {AddressPrefixesText(ParseAddressPrefixes(list)), ""};
  } catch (const std::invalid_argument& error) {
    return {std::nullopt, error.what()};
  }
}

TEST(AddressPrefix, ParsesListsOfAddressesAndPrefixes) {
  struct Case {
    const char* List;
    const char* Text;  // nullptr: refused
    const char* Reason = "";
  };
  // The expected text is the normal spelling: a full-length prefix loses its "/32" or "/128", and
  // hex digits become lower case. A mapped prefix is shown as IPv4 with 96 taken off its length,
  // so 104 becomes 8. "/08" is accepted but "/0008" is not. An address with bits past its prefix
  // is refused, and the message offers the network that was probably meant.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1/32", "127.0.0.1"},
      {"127.0.0.1,10.0.0.0/8", "127.0.0.1, 10.0.0.0/8"},
      {" 10.0.0.0/8 , ::1 ", "10.0.0.0/8, ::1"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::1/128", "::1"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8"},  // IPv4-mapped: the same network
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"", nullptr, "an empty entry"},
      {"127.0.0.1,", nullptr, "an empty entry"},
      {"127.0.0.1,,::1", nullptr, "an empty entry"},
      {"localhost", nullptr, "not an IPv4 or IPv6 address"},
      {"127.0.0.256", nullptr, "not an IPv4"},
      {"127.1", nullptr, "not an IPv4"},
      {"fe80::1%eth0", nullptr, "not an IPv4"},
      {"10.0.0.0/33", nullptr, "from 0 to 32"},
      {"::/129", nullptr, "from 0 to 128"},
      {"10.0.0.0/", nullptr, "from 0 to 32"},
      {"10.0.0.0/-1", nullptr, "from 0 to 32"},
      {"10.0.0.0/+8", nullptr, "from 0 to 32"},
      {"10.0.0.0/8x", nullptr, "from 0 to 32"},
      {"10.0.0.0/0008", nullptr, "from 0 to 32"},
      {"10.0.0.0/8/8", nullptr, "from 0 to 32"},
      {"10.0.0.1/8", nullptr, "bits are set past the prefix length; the network is 10.0.0.0/8"},
      {"2001:db8::1/32", nullptr, "the network is 2001:db8::/32"},
  };
  for (const Case& c : cases) {
    const TParsed parsed = Parse(c.List);
    // A null Text marks a list that must be refused, and only then is Reason looked at.
    if (c.Text) {
      EXPECT_EQ(parsed.Text, c.Text) << c.List << ": " << parsed.Reason;
    } else {
      EXPECT_EQ(parsed.Text, std::nullopt) << c.List;
      EXPECT_NE(parsed.Reason.find(c.Reason), std::string::npos) << c.List << ": " << parsed.Reason;
    }
  }
}

TEST(AddressPrefix, ContainsExactlyTheAddressesUnderAPrefix) {
  const auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return MappedAddress({a, b, c, d});
  };
  // All bytes zero but the last, which is ::1.
  TAddressBytes v6Loopback{};
  v6Loopback[15] = 1;
  struct Case {
    const char* List;
    TAddressBytes Address;
    bool Contained;
  };
  const Case cases[] = {
      {"127.0.0.1", v4(127, 0, 0, 1), true},
      {"127.0.0.1", v4(127, 0, 0, 2), false},
      {"10.0.0.0/8", v4(10, 255, 1, 2), true},
      {"10.0.0.0/8", v4(11, 0, 0, 0), false},
      {"192.168.4.0/22", v4(192, 168, 7, 255), true},
      {"192.168.4.0/22", v4(192, 168, 8, 0), false},
      {"192.168.4.0/22", v4(192, 168, 3, 255), false},
      {"0.0.0.0/0", v4(203, 0, 113, 9), true},
      {"0.0.0.0/0", v6Loopback, false},
      {"::1", v6Loopback, true},
      {"::1", v4(127, 0, 0, 1), false},
      {"::/0", v4(127, 0, 0, 1), true},  // every address, IPv4 ones as IPv6 sees them
      {"10.0.0.0/8,::1", v6Loopback, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrefixesContain(ParseAddressPrefixes(c.List), c.Address), c.Contained) << c.List;
  }
}

TEST(AddressPrefix, LoopbackIsTheWholeIPv4LoopbackNetAndIPv6Loopback) {
  EXPECT_EQ(AddressPrefixesText(LoopbackPrefixes()), "127.0.0.0/8, ::1");
  // Comparing the prefixes themselves, and not only their text, shows that the built-in list
  // equals the one a user would write.
  EXPECT_EQ(LoopbackPrefixes(), ParseAddressPrefixes("127.0.0.0/8,::1"));
}

}  // namespace
}  // namespace zv
