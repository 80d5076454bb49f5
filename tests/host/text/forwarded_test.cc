/*
 * Checks how the client's address is chosen from the connecting peer and the forwarded-for list. A
 * peer outside the trusted ranges is itself the client, and the list is ignored. For a trusted
 * peer the list is read from the right, past trusted hops, up to the first untrusted address. An
 * entry reached on the way that is not an address makes the request bad.
 */
#include "host/text/forwarded.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(Forwarded, FollowsRealipRules) {
  CidrList trusted = CidrList::Parse("10.0.0.0/8, ::1");
  struct Case {
    const char* id;
    const char* peer;
    const char* forwarded_for;
    const char* client;  // nullptr: bad request
  };
  const Case cases[] = {
      {"f.1", "203.0.113.9", "198.51.100.1", "203.0.113.9"},  // untrusted peer: header ignored
      {"f.2", "203.0.113.9", "garbage", "203.0.113.9"},       // even garbage is ignored
      {"f.3", "10.0.0.1", "", "10.0.0.1"},                    // no header
      {"f.4", "10.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"f.5", "10.0.0.1", "198.51.100.1, 10.0.0.2", "198.51.100.1"},  // skip trusted hops
      {"f.6", "10.0.0.1", "192.0.2.7, 198.51.100.1, 10.0.0.2",
       "198.51.100.1"},                                       // rightmost untrusted
      {"f.7", "10.0.0.1", "10.0.0.3, 10.0.0.2", "10.0.0.3"},  // all trusted: the leftmost
      {"f.8", "10.0.0.1", "unknown", nullptr},
      {"f.9", "10.0.0.1", "198.51.100.1, bogus", nullptr},
      {"f.10", "10.0.0.1", "bogus, 198.51.100.1", "198.51.100.1"},  // never read that far
      {"f.11", "10.0.0.1", "198.51.100.1:4711", nullptr},
      {"f.12", "10.0.0.1", " 2001:DB8::1 ", "2001:db8::1"},  // re-rendered canonically
      {"f.13", "10.0.0.1", "::ffff:198.51.100.1", "198.51.100.1"},
      {"f.14", "::1", "198.51.100.1", "198.51.100.1"},
      {"f.15", "::ffff:10.0.0.1", "198.51.100.1", "198.51.100.1"},  // mapped peer is trusted
      {"f.16", "10.0.0.1", " , ,", "10.0.0.1"},
      {"f.17", "10.0.0.1", "198.51.100.1,,10.0.0.2", "198.51.100.1"},
  };
  for (const Case& c : cases) {
    auto client = ResolveClientAddress(*ParseIpAddress(c.peer), trusted, c.forwarded_for);
    EXPECT_EQ(client ? FormatIpAddress(*client) : "<bad request>",
              c.client ? c.client : "<bad request>")
        << c.id;
  }
}

TEST(Forwarded, NoTrustedProxiesMeansThePeer) {
  auto client = ResolveClientAddress(*ParseIpAddress("::ffff:127.0.0.5"), CidrList(), "1.2.3.4");
  ASSERT_TRUE(client);
  EXPECT_EQ(FormatIpAddress(*client), "127.0.0.5");
}

}  // namespace
}  // namespace kq
