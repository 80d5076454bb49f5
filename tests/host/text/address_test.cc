/*
 * Checks the text forms of network addresses: single addresses, CIDR ranges, lists of ranges and
 * address with port. Text goes through a parser, and the result is either printed back in
 * canonical form or asked whether it contains an address. The single-value parsers answer bad text
 * with an empty optional, while CidrList::Parse throws. An IPv4-mapped IPv6 address counts as the
 * IPv4 address it holds, in printing and in range checks alike.
 */
#include "host/text/address.h"

#include <gtest/gtest.h>

#include "host/core/error.h"

namespace kq {
namespace {

struct TextCase {
  const char* id;
  const char* input;
  const char* canonical;  // nullptr: refused
};

// Accepted text may come back changed: hex digits in lower case, leading zeros dropped, and the
// first longest run of two or more zero groups written as "::". In v6.9 the "::" covers a single
// group, so it is printed as 0.
TEST(Address, ParsesAndRendersCanonically) {
  const TextCase cases[] = {
      {"v4.1", "127.0.0.1", "127.0.0.1"},
      {"v4.2", "0.0.0.0", "0.0.0.0"},
      {"v4.3", "255.255.255.255", "255.255.255.255"},
      {"v4.4", "256.1.1.1", nullptr},
      {"v4.5", "01.2.3.4", nullptr},
      {"v4.6", "1.2.3", nullptr},
      {"v4.7", "1.2.3.4.5", nullptr},
      {"v4.8", "1.2.3.4 ", nullptr},
      {"v4.9", "1..3.4", nullptr},
      {"v4.10", "1234.1.1.1", nullptr},
      {"v4.11", "", nullptr},
      {"v6.1", "::1", "::1"},
      {"v6.2", "::", "::"},
      {"v6.3", "2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"v6.4", "2001:0db8:0000:0000:0001:0000:0000:0001",
       "2001:db8::1:0:0:1"},                                     // first longest run
      {"v6.5", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"v6.6", "2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},      // the longer run wins
      {"v6.7", "fe80::", "fe80::"},
      {"v6.8", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"v6.9", "1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"v6.10", "::ffff:192.0.2.1", "192.0.2.1"},  // mapped is IPv4
      {"v6.11", "::FFFF:c000:0201", "192.0.2.1"},
      {"v6.12", "64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"v6.13", "1:2:3:4:5:6:7:8:9", nullptr},
      {"v6.14", "1::2::3", nullptr},
      {"v6.15", ":::", nullptr},
      {"v6.16", ":1::", nullptr},
      {"v6.17", "12345::", nullptr},
      {"v6.18", "[::1]", nullptr},
      {"v6.19", "fe80::1%eth0", nullptr},
      {"v6.20", "::1.2.3", nullptr},
      {"v6.21", "1.2.3.4::", nullptr},
      {"v6.22", "1:2:3:4:5:6:7", nullptr},
      {"v6.23", "g::", nullptr},
  };
  for (const TextCase& c : cases) {
    auto parsed = ParseIpAddress(c.input);
    // A refusal and a nullptr expectation both turn into "<refused>", so one comparison covers
    // accepted and refused input.
    EXPECT_EQ(parsed ? FormatIpAddress(*parsed) : "<refused>",
              c.canonical ? c.canonical : "<refused>")
        << c.id;
  }
}

TEST(Address, CidrContains) {
  struct Case {
    const char* id;
    const char* range;
    const char* address;
    bool inside;
  };
  const Case cases[] = {
      {"c.1", "10.0.0.0/8", "10.255.1.2", true},
      {"c.2", "10.0.0.0/8", "11.0.0.1", false},
      {"c.3", "10.1.2.3/8", "10.9.9.9", true},  // host bits cleared
      {"c.4", "192.168.1.7", "192.168.1.7", true},
      {"c.5", "192.168.1.7", "192.168.1.8", false},
      {"c.6", "0.0.0.0/0", "8.8.8.8", true},
      {"c.7", "0.0.0.0/0", "::1", false},
      {"c.8", "172.16.0.0/12", "172.31.255.255", true},
      {"c.9", "172.16.0.0/12", "172.32.0.0", false},
      {"c.10", "fd00::/8", "fd12:3456::1", true},
      {"c.11", "fd00::/8", "fe00::1", false},
      {"c.12", "::1", "::1", true},
      {"c.13", "::ffff:0:0/96", "1.2.3.4", true},  // IPv4 inside the mapped range
      {"c.14", "::/0", "1.2.3.4", true},
      {"c.15", "127.0.0.1", "::ffff:127.0.0.1", true},
  };
  for (const Case& c : cases) {
    auto range = ParseCidr(c.range);
    auto address = ParseIpAddress(c.address);
    // Both optionals are dereferenced next, so a failed parse has to end the test.
    ASSERT_TRUE(range && address) << c.id;
    EXPECT_EQ(range->Contains(*address), c.inside) << c.id;
  }
  // The prefix may be at most 32 for IPv4 and 128 for IPv6, written in plain digits without a
  // leading zero.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08", "10.0.0.0/-1", "/8",
                          "host/8", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(ParseCidr(bad).has_value()) << bad;
  }
}

TEST(Address, CidrListParsesSettingText) {
  // Blanks and commas both separate entries, and empty entries, such as those after the last
  // comma, are skipped.
  CidrList list = CidrList::Parse(" 10.0.0.0/8, ::1 192.168.0.1,,");
  EXPECT_TRUE(list.Contains(*ParseIpAddress("10.1.1.1")));
  EXPECT_TRUE(list.Contains(*ParseIpAddress("::1")));
  EXPECT_TRUE(list.Contains(*ParseIpAddress("192.168.0.1")));
  EXPECT_FALSE(list.Contains(*ParseIpAddress("192.168.0.2")));
  EXPECT_TRUE(CidrList::Parse("").empty());
  // One bad entry fails the whole list, even after a good one, and the message has to name it.
  try {
    CidrList::Parse("10.0.0.0/8, localhost");
    FAIL() << "accepted a name";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kConfig);
    EXPECT_NE(std::string(e.what()).find("localhost"), std::string::npos);
  }
}

// IPv6 needs brackets and IPv4 must not have them, because in hp.5 the last group could be either
// address or port. The port is required and runs from 0 to 65535.
TEST(Address, HostPort) {
  struct Case {
    const char* id;
    const char* input;
    const char* rendered;  // nullptr: refused
  };
  const Case cases[] = {
      {"hp.1", "127.0.0.1:8080", "127.0.0.1:8080"},
      {"hp.2", "0.0.0.0:0", "0.0.0.0:0"},
      {"hp.3", "[::1]:80", "[::1]:80"},
      {"hp.4", "[::]:65535", "[::]:65535"},
      {"hp.5", "::1:80", nullptr},
      {"hp.6", "127.0.0.1", nullptr},
      {"hp.7", "127.0.0.1:65536", nullptr},
      {"hp.8", "127.0.0.1:", nullptr},
      {"hp.9", "localhost:80", nullptr},
      {"hp.10", "[127.0.0.1]:80", nullptr},
      {"hp.11", "127.0.0.1:8x", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = ParseHostPort(c.input);
    EXPECT_EQ(parsed ? FormatHostPort(*parsed) : "<refused>", c.rendered ? c.rendered : "<refused>")
        << c.id;
  }
}

}  // namespace
}  // namespace kq
