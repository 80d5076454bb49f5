#include "host/text/address_display.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(AddressDisplay, MaskingKeepsTheNetworkPartOnly) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  const Case cases[] = {
      {"192.0.2.77", "192.0.2.0"},
      {"10.0.0.0", "10.0.0.0"},
      {"2001:db8:1234:5678:9abc::1", "2001:db8:1234::"},
      {"2001:db8:12ff:ffff::", "2001:db8:12ff::"},  // 48 bits: three whole groups
      {"::1", "::"},
      {"::ffff:198.51.100.9", "198.51.100.0"},  // a mapped address is masked as IPv4
      {"", "-"},
      {"not an address", "-"},
      {"192.0.2.77 ", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskedAddress(c.stored), c.shown) << c.stored;
}

}  // namespace
}  // namespace kq
