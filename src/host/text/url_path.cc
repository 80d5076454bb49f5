// See url_path.h.
#include "host/text/url_path.h"

#include "host/core/ascii.h"

namespace kq {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %-decodes; nullopt on a bad escape. `plus_is_blank` for query text.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the sign is at 1, and 1 + 2 >= 3 refuses
      // it, while "%41" passes with 0 + 2 < 3.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Takes the decoded segment, so an encoded "%2F" or "%00" is caught here although splitting on "/"
// has already been done.
bool HasForbiddenByte(std::string_view segment) {
  for (char c : segment) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and count as control
    // bytes.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') return true;
  }
  return false;
}

}  // namespace

// Cuts at the first "?"; later ones stay in the query. Both parts are views into `target`, which
// must outlive them.
Target SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<UrlPath> ParseUrlPath(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  UrlPath out;
  out.directory = raw_path.back() == '/';
  size_t pos = 1;
  // The last segment sets pos to size + 1, which ends the loop. "/a/" yields "a", then an empty
  // piece at pos 3 that is dropped.
  while (pos <= raw_path.size()) {
    size_t slash = raw_path.find('/', pos);
    if (slash == std::string_view::npos) slash = raw_path.size();
    std::string_view raw = raw_path.substr(pos, slash - pos);
    pos = slash + 1;
    if (raw.empty()) continue;
    auto segment = PercentDecode(raw, false);
    // Testing after decoding also refuses "%2e%2e". front() has a byte to read, since a non-empty
    // raw segment never decodes to nothing.
    if (!segment || HasForbiddenByte(*segment) || segment->front() == '.') return std::nullopt;
    out.segments.push_back(std::move(*segment));
  }
  return out;
}

bool IsHiddenName(std::string_view segment) {
  if (!segment.empty() && segment.front() == '.') return true;
  return AsciiLower(segment).starts_with("derediz.mdb");
}

bool IsComponentFolder(std::string_view segment) {
  return EqualsIgnoreCase(segment, kComponentFolder);
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the name.
    auto name = PercentDecode(pair.substr(0, eq), true);
    if (!name || !EqualsIgnoreCase(*name, key)) continue;
    if (eq == std::string_view::npos) return std::string();
    std::string_view raw = pair.substr(eq + 1);
    auto value = PercentDecode(raw, true);
    // The fallback is wholly undecoded: "a+%zz" keeps its "+" too.
    return value ? *value : std::string(raw);
  }
  return std::nullopt;
}

}  // namespace kq
