// Fuzz target: the address parser and renderer (address.h), on text and on
// raw addresses.
//
// Properties: the canonical text is a fixed point (a parsed address renders
// to a text that parses to the same address and renders the same), every
// address survives parse(render(x)) as its unmapped self, a range contains
// its own base and has no bit set past its prefix, an ADDR:PORT survives its
// own rendering, and a bad list of ranges is refused with kConfig only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/core/error.h"
#include "host/text/address.h"

namespace {

using kq::fuzz::Require;
using namespace kq;

// An address from the first bytes: 1 selector byte, then 4 or 16 bytes.
IpAddress RawAddress(const uint8_t* data, size_t size) {
  IpAddress x;
  if (size == 0) return x;
  x.v6 = (data[0] & 1) != 0;
  const size_t n = std::min<size_t>(size - 1, x.v6 ? 16 : 4);
  for (size_t i = 0; i < n; ++i) x.bytes[i] = data[1 + i];
  if ((data[0] & 2) != 0 && x.v6) {  // steer towards the IPv4-mapped form
    for (size_t i = 0; i < 10; ++i) x.bytes[i] = 0;
    x.bytes[10] = x.bytes[11] = 0xff;
  }
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const IpAddress raw = RawAddress(data, size);
  const std::string raw_text = FormatIpAddress(raw);
  Require(ParseIpAddress(raw_text) == raw.Unmapped(), "parse(render(x)) == x, unmapped");

  if (auto parsed = ParseIpAddress(text)) {
    Require(parsed->Unmapped() == *parsed, "a parsed address is unmapped");
    const std::string canonical = FormatIpAddress(*parsed);
    Require(canonical.size() <= 39, "the canonical text is at most 39 characters");
    auto again = ParseIpAddress(canonical);
    Require(again == parsed, "the canonical text parses to the same address");
    Require(FormatIpAddress(*again) == canonical, "the canonical text is a fixed point");
  }

  if (auto range = ParseCidr(text)) {
    const int max = range->base.v6 ? 128 : 32;
    Require(range->prefix >= 0 && range->prefix <= max, "the prefix fits the family");
    Require(range->Contains(range->base), "a range contains its base");
    for (int bit = range->prefix; bit < max; ++bit) {
      Require((range->base.bytes[static_cast<size_t>(bit / 8)] & (0x80 >> (bit % 8))) == 0,
              "no bit is set past the prefix");
    }
    if (range->prefix == max) {
      Require(range->Contains(raw) == (range->base.Unmapped() == raw.Unmapped()),
              "a full-length range holds its one address only");
    }
  }

  if (auto endpoint = ParseHostPort(text)) {
    auto again = ParseHostPort(FormatHostPort(*endpoint));
    Require(again && again->address == endpoint->address && again->port == endpoint->port,
            "an ADDR:PORT survives its rendering");
  }

  try {
    CidrList::Parse(text);
  } catch (const kq::Error& e) {
    Require(e.code() == kq::ErrorCode::kConfig, "a bad range list is a kConfig error");
  }
  return 0;
}
