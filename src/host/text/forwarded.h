// The client's address behind trusted proxies.
//
// The rule is that of nginx's realip module with recursion on: the socket
// peer is the client unless it lies inside the trusted ranges; then the
// X-Forwarded-For list is read from the right, skipping every address that is
// itself trusted, and the first one that is not is the client. When every
// listed address is trusted the leftmost one is the client; an absent or empty
// list leaves the peer. A listed entry that is not an address, from a trusted
// peer, makes the request bad. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "host/text/address.h"

namespace kq {

// `forwarded_for` is the X-Forwarded-For value, several header lines joined
// with ",". nullopt: a trusted peer sent an entry that does not parse.
std::optional<IpAddress> ResolveClientAddress(const IpAddress& peer, const CidrList& trusted,
                                              std::string_view forwarded_for);

}  // namespace kq
