// Fuzz target: the client address behind trusted proxies (forwarded.h). The
// input is three lines: the trusted ranges, the peer's address, and the
// X-Forwarded-For value (the rest of the input, line breaks and all).
//
// Properties: an untrusted peer is the client whatever it forwards; the client
// is the peer or an address of the list; a trusted client is only ever the
// peer or the leftmost listed address (the list held trusted addresses only);
// a refusal only happens for a trusted peer; the result is canonical.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/core/error.h"
#include "host/text/forwarded.h"

namespace {

using kq::fuzz::Require;
using namespace kq;

std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

std::string_view Trimmed(std::string_view entry) {
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  return entry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view trusted_text = NextLine(rest);
  const std::string_view peer_text = NextLine(rest);
  const std::string_view forwarded = rest;

  CidrList trusted;
  try {
    trusted = CidrList::Parse(trusted_text);
  } catch (const kq::Error& e) {
    Require(e.code() == kq::ErrorCode::kConfig, "a bad range list is a kConfig error");
    return 0;
  }
  auto peer = ParseIpAddress(peer_text);
  if (!peer) return 0;

  auto client = ResolveClientAddress(*peer, trusted, forwarded);
  if (!trusted.Contains(*peer)) {
    Require(client == peer, "an untrusted peer is the client");
    return 0;
  }
  if (!client) return 0;  // a trusted peer forwarded garbage: the request is bad
  Require(ParseIpAddress(FormatIpAddress(*client)) == client, "the client is canonical");
  if (*client == *peer) return 0;

  // The client must be a listed address; when trusted, the leftmost one.
  bool listed = false;
  std::string_view leftmost;
  for (size_t start = 0; start <= forwarded.size();) {
    size_t comma = forwarded.find(',', start);
    if (comma == std::string_view::npos) comma = forwarded.size();
    std::string_view entry = Trimmed(forwarded.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (leftmost.empty()) leftmost = entry;
    listed = listed || ParseIpAddress(entry) == client;
  }
  Require(listed, "the client is the peer or a listed address");
  if (trusted.Contains(*client)) {
    Require(ParseIpAddress(leftmost) == client, "a trusted client is the leftmost address");
  }
  return 0;
}
