// Network addresses as the host sees them: parsing, the one canonical text
// form, CIDR ranges and the "ADDR:PORT" form of a listening endpoint.
//
// The canonical text is what handlers get for "remote_addr": IPv4 in dotted
// decimal; IPv6 in the RFC 5952 form (lower case, no leading zeros, the
// longest run of two or more zero groups shortened to "::", the first one on
// a tie); an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address.
// Pure functions over text; no sockets, no name resolution. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

struct IpAddress {
  bool v6 = false;
  // IPv4 in bytes[0..3]; IPv6 in all 16, network order.
  std::array<uint8_t, 16> bytes{};

  static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // An IPv4-mapped IPv6 address becomes its IPv4 address; others are kept.
  IpAddress Unmapped() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Strict parsing: IPv4 as exactly four decimal parts 0-255 without leading
// zeros; IPv6 in any RFC 4291 text form (with an optional dotted IPv4 tail),
// no brackets, zone or port. Surrounding blanks are not accepted. The result
// is unmapped.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The canonical text form (see above).
std::string FormatIpAddress(const IpAddress& address);

// An address range: "10.0.0.0/8", "fd00::/8", or a single address. Bits past
// the prefix are cleared ("10.1.2.3/8" is 10.0.0.0/8).
struct Cidr {
  IpAddress base;
  int prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // An IPv4 address is also inside an IPv6 range that holds its mapped form.
  bool Contains(const IpAddress& address) const;
};

std::optional<Cidr> ParseCidr(std::string_view text);

// A list of ranges, as written in a setting: entries separated by commas or
// blanks; an empty text is an empty list.
class CidrList {
 public:
  CidrList() = default;
  // Throws Error(kConfig) naming the first entry that does not parse.
  static CidrList Parse(std::string_view text);

  bool Contains(const IpAddress& address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  std::vector<Cidr> ranges_;
};

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:0". The port is 0..65535.
struct HostPort {
  IpAddress address;
  uint16_t port = 0;
};
std::optional<HostPort> ParseHostPort(std::string_view text);
// The same form back: IPv6 in brackets.
std::string FormatHostPort(const HostPort& endpoint);

}  // namespace kq
