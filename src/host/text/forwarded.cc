// The realip rule; see forwarded.h.
#include "host/text/forwarded.h"

namespace kq {

std::optional<IpAddress> ResolveClientAddress(const IpAddress& peer, const CidrList& trusted,
                                              std::string_view forwarded_for) {
  IpAddress client = peer.Unmapped();
  if (!trusted.Contains(client)) return client;
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t end = forwarded_for.size();
  while (end > 0) {
    size_t start = forwarded_for.rfind(',', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view entry = forwarded_for.substr(start, end - start);
    // Puts end on the comma itself, so the next rfind starts before it; 0 ends the loop.
    end = start == 0 ? 0 : start - 1;
    while (!entry.empty() && is_blank(entry.front())) entry.remove_prefix(1);
    while (!entry.empty() && is_blank(entry.back())) entry.remove_suffix(1);
    // Blank entries, as in "a,,b", are skipped, not refused.
    if (entry.empty()) continue;
    auto address = ParseIpAddress(entry);
    if (!address) return std::nullopt;
    client = *address;
    if (!trusted.Contains(client)) return client;
  }
  return client;
}

}  // namespace kq
