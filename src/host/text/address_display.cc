// See address_display.h.
#include "host/text/address_display.h"

#include <algorithm>

#include "host/text/address.h"

namespace kq {

// Matches the setting's words exactly, case included, and masks an address by parsing it, zeroing
// its trailing bytes and formatting it again.
std::optional<AddressDisplay> ParseAddressDisplay(std::string_view text) {
  if (text == "full") return AddressDisplay::kFull;
  if (text == "masked") return AddressDisplay::kMasked;
  if (text == "hidden") return AddressDisplay::kHidden;
  return std::nullopt;
}

std::string MaskedAddress(std::string_view address) {
  auto parsed = ParseIpAddress(address);
  if (!parsed) return std::string(kHiddenAddress);
  IpAddress masked = *parsed;
  const size_t kept = masked.v6 ? 6 : 3;  // bytes: 48 bits, or 24
  std::fill(masked.bytes.begin() + static_cast<long>(kept), masked.bytes.end(), 0);
  return FormatIpAddress(masked);
}

}  // namespace kq
