// Address parsing and the canonical text form; see address.h.
#include "host/text/address.h"

#include <algorithm>
#include <charconv>

#include "host/core/error.h"

namespace kq {
namespace {

// Converts addresses, ranges and endpoints between text and bytes; malformed text gives nullopt,
// except in a list of ranges, which throws. ParseIpAddress returns a mapped address as IPv4, while
// ranges and endpoints written with colons go straight to ParseV6 and stay IPv6. Containment and
// formatting therefore bring addresses to one family before they compare or write them.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts 0-255, no leading zeros, nothing else.
std::optional<std::array<uint8_t, 4>> ParseDottedQuad(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    // Taking at most three digits keeps value at 999 or less; a fourth digit is refused further
    // down.
    while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    // "0" passes but "010" does not, since some parsers would read it as octal.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    if (pos < text.size() && IsDigit(text[pos])) return std::nullopt;
    out[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Colon-separated hex groups; the last may be a dotted quad when allowed.
// Appends 16-bit groups to `groups`.
bool ParseGroups(std::string_view text, bool tail_may_be_v4, std::vector<uint16_t>& groups) {
  // Empty text is valid here because one side of "::" may hold nothing, as in "::1". Without a
  // "::", ParseV6 refuses it by its group count.
  if (text.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    std::string_view group = text.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    bool last = colon == std::string_view::npos;
    // A colon at the start or end leaves an empty group, as in "1:2:".
    if (group.empty()) return false;
    if (last && tail_may_be_v4 && group.find('.') != std::string_view::npos) {
      auto quad = ParseDottedQuad(group);
      if (!quad) return false;
      groups.push_back(static_cast<uint16_t>((*quad)[0] << 8 | (*quad)[1]));
      groups.push_back(static_cast<uint16_t>((*quad)[2] << 8 | (*quad)[3]));
      return true;
    }
    // Four hex digits fill 16 bits, so the cast below loses nothing.
    if (group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int h = HexValue(c);
      if (h < 0) return false;
      value = value << 4 | static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<uint16_t>(value));
    if (last) return true;
    start = colon + 1;
  }
}

std::optional<IpAddress> ParseV6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // The search restarts one character on, not two, so that ":::" is refused as well.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    // A dotted quad may only end the whole address, so it is not allowed before the gap.
    if (!ParseGroups(text.substr(0, gap), false, head)) return std::nullopt;
    if (!ParseGroups(text.substr(gap + 2), true, tail)) return std::nullopt;
    // The gap must stand for at least one group, which leaves at most seven written ones.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  IpAddress out;
  out.v6 = true;
  auto put = [&out](size_t index, uint16_t group) {
    out.bytes[index * 2] = static_cast<uint8_t>(group >> 8);
    out.bytes[index * 2 + 1] = static_cast<uint8_t>(group & 0xff);
  };
  for (size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  // The tail is aligned to the right: in "fe80::1:2" it fills groups 6 and 7, and the groups
  // between stay zero.
  for (size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

bool IsMapped(const IpAddress& a) {
  return a.v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
}

// Expects an IPv4 address: only its first four bytes are read, and they go behind the 12-byte
// prefix.
IpAddress Mapped(const IpAddress& v4) {
  IpAddress out;
  out.v6 = true;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), out.bytes.begin());
  std::copy(v4.bytes.begin(), v4.bytes.begin() + 4, out.bytes.begin() + 12);
  return out;
}

// Both addresses must be of one family and prefix within its width. A prefix of 20 compares two
// whole bytes, then the top four bits of the third under the mask 0xf0.
bool PrefixMatches(const IpAddress& a, const IpAddress& b, int prefix) {
  size_t whole = static_cast<size_t>(prefix / 8);
  for (size_t i = 0; i < whole; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  int rest = prefix % 8;
  // Leaving here also keeps a prefix of 128 from reading a 17th byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

}  // namespace

// The other 12 bytes stay zero; equality compares all 16, so two equal IPv4 addresses must agree
// there too.
IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

IpAddress IpAddress::Unmapped() const {
  if (!IsMapped(*this)) return *this;
  return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    auto v6 = ParseV6(text);
    if (!v6) return std::nullopt;
    return v6->Unmapped();
  }
  auto quad = ParseDottedQuad(text);
  if (!quad) return std::nullopt;
  return IpAddress::V4((*quad)[0], (*quad)[1], (*quad)[2], (*quad)[3]);
}

std::string FormatIpAddress(const IpAddress& address) {
  IpAddress a = address.Unmapped();
  if (!a.v6) {
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) out += '.';
      out += std::to_string(a.bytes[i]);
    }
    return out;
  }
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = unsigned{a.bytes[i * 2]} << 8 | a.bytes[i * 2 + 1];
  // The longest run of zero groups, at least two long, the first on a tie.
  int best_start = -1, best_len = 0;
  // The body advances i itself, so that a run of zeros is measured once and then jumped over.
  for (int i = 0; i < 8;) {
    if (groups[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<size_t>(j)] == 0) ++j;
    // Only a strictly longer run replaces the best, which keeps the first on a tie:
    // 1:0:0:2:0:0:3:4 is written 1::2:0:0:3:4.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i adds the last step: a run of three at group 2 sets i to 4, and writing
      // goes on at group 5.
      i += best_len - 1;
      continue;
    }
    // The "::" already separates the group that follows it.
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned g = groups[static_cast<size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = g >> shift & 0xf;
      // Leading zero digits are dropped, but the last digit is written even when zero: 0x0040
      // gives "40" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

bool Cidr::Contains(const IpAddress& address) const {
  IpAddress a = address.Unmapped();
  if (base.v6 && !a.v6) a = Mapped(a);
  if (base.v6 != a.v6) return false;
  return PrefixMatches(base, a, prefix);
}

std::optional<Cidr> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  // Without a slash the count is npos, which takes the whole text.
  std::string_view addr_text = text.substr(0, slash);
  // A range is written in its own family: keep an IPv4-mapped base as IPv6.
  std::optional<IpAddress> base;
  if (addr_text.find(':') != std::string_view::npos) {
    base = ParseV6(addr_text);
  } else {
    base = ParseIpAddress(addr_text);
  }
  if (!base) return std::nullopt;
  // The full width is the default, so an address without a prefix is a range of one.
  int max = base->v6 ? 128 : 32;
  int prefix = max;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), IsDigit)) {
      return std::nullopt;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (ec != std::errc() || end != digits.data() + digits.size() || prefix > max) {
      return std::nullopt;
    }
  }
  Cidr out{*base, prefix};
  for (int bit = prefix; bit < max; ++bit) {
    out.base.bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  return out;
}

CidrList CidrList::Parse(std::string_view text) {
  CidrList list;
  size_t pos = 0;
  auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  while (pos < text.size()) {
    while (pos < text.size() && is_sep(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !is_sep(text[pos])) ++pos;
    // Only separators were left, as after a trailing comma; repeated separators make no empty
    // entries.
    if (pos == start) break;
    std::string_view entry = text.substr(start, pos - start);
    auto cidr = ParseCidr(entry);
    if (!cidr) {
      throw Error(ErrorCode::kConfig, "trusted_proxies",
                  "not an address or address range: " + std::string(entry));
    }
    list.ranges_.push_back(*cidr);
  }
  return list;
}

// An empty list contains no address.
bool CidrList::Contains(const IpAddress& address) const {
  for (const Cidr& range : ranges_) {
    if (range.Contains(address)) return true;
  }
  return false;
}

std::optional<HostPort> ParseHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The port is required, so "[::1]" alone is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
    port = text.substr(colon + 1);
  }
  std::optional<IpAddress> address;
  if (host.find(':') != std::string_view::npos) {
    address = ParseV6(host);  // "[::ffff:1.2.3.4]" listens on IPv6
  } else {
    // An empty host, as in ":8080", fails here; there is no short form for all interfaces.
    address = ParseIpAddress(host);
  }
  if (!address) return std::nullopt;
  // Five digits hold at most 99999, so value cannot overflow before its range check. Leading zeros
  // are accepted, unlike in a range's prefix: "00080" is port 80.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return HostPort{*address, static_cast<uint16_t>(value)};
}

std::string FormatHostPort(const HostPort& endpoint) {
  if (endpoint.address.v6) {
    // Listening on a mapped address stays an IPv6 endpoint.
    std::string text = IsMapped(endpoint.address) ? "::ffff:" + FormatIpAddress(endpoint.address)
                                                  : FormatIpAddress(endpoint.address);
    return "[" + text + "]:" + std::to_string(endpoint.port);
  }
  return FormatIpAddress(endpoint.address) + ":" + std::to_string(endpoint.port);
}

}  // namespace kq
