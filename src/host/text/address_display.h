// How the statistics page shows a visitor's address (`visitor_addresses`):
// whole, masked as privacy-minded analytics tools do (an IPv4 address with
// its last part 0, an IPv6 address with only its first 48 bits, the rest 0),
// or not at all. Only the page's text changes: the stored address, and so
// the counting, is the same whatever the setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kq {

enum class AddressDisplay { kFull, kMasked, kHidden };

// "full", "masked" or "hidden"; nullopt for anything else.
std::optional<AddressDisplay> ParseAddressDisplay(std::string_view text);

// What stands in place of an address that is not shown.
inline constexpr std::string_view kHiddenAddress = "-";

// The masked text form of a stored address (canonical text, address.h):
// "192.0.2.0", "2001:db8:1::"; kHiddenAddress for a text that is no address.
std::string MaskedAddress(std::string_view address);

}  // namespace kq
