// See framing.h.
#include "host/net/framing.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cctype>
#include <string>

#include "host/core/ascii.h"

namespace kq::net {

// Judges HTTP/1.x request heads and writes reply heads, keeping no state between calls. Several
// functions look at raw bytes and pick a status or an offset; CheckRequestHead takes the parsed
// fields instead and returns at the first rule broken: sizes first, then version, Host and body
// framing. Both sides count alike: a field costs its name, its value and four bytes for ": " and
// CRLF, so HeadLimit and max_headers_total agree.
HeadVerdict CheckRequestHead(std::string_view method, std::string_view target, unsigned version,
                             const web::HeaderList& headers, const RequestLimits& limits) {
  // "METHOD SP target SP HTTP/1.1"
  if (method.size() + target.size() + 10 > limits.max_request_line) return {414, true};
  if (headers.size() > limits.max_header_count) return {431, true};
  size_t total = 0;
  for (const auto& [name, value] : headers) {
    size_t line = name.size() + 2 + value.size();
    if (line > limits.max_header_line) return {431, true};
    total += line + 2;
  }
  if (total > limits.max_headers_total) return {431, true};
  if (version < 10 || version > 19) return {505, true};
  // HTTP/1.0 requests may come without Host, so the count is checked from 11 up; two equal Host
  // fields are refused like two different ones.
  if (version >= 11 && web::HeaderValues(headers, "Host").size() != 1) return {400, true};

  auto lengths = web::HeaderValues(headers, "Content-Length");
  auto encodings = web::HeaderValues(headers, "Transfer-Encoding");
  if (lengths.size() > 1) return {400, true};
  bool has_body = !encodings.empty();
  if (lengths.size() == 1) {
    std::string_view text = lengths.front();
    // At most nineteen digits keeps the length within 64 bits, since 9999999999999999999 is below
    // 2^64.
    if (text.empty() || text.size() > 19) return {400, true};
    for (char c : text) {
      if (c < '0' || c > '9') return {400, true};
    }
    if (!encodings.empty()) return {400, true};
    // "000" counts as no body, so a GET with it passes; "010" counts as one.
    has_body = text.find_first_not_of('0') != std::string_view::npos;
  }
  if (method == "GET" || method == "HEAD") {
    if (has_body) return {400, true};
    return {};
  }
  return {0, has_body};
}

size_t HeadLimit(const RequestLimits& limits) {
  // The 4 are the CRLF after the request line and the CRLF of the blank line; with the defaults
  // the limit is 8192 + 32768 + 4 = 40964 bytes.
  return limits.max_request_line + limits.max_headers_total + 4;
}

int OversizedHeadStatus(std::string_view held, const RequestLimits& limits) {
  const size_t line_end = held.find("\r\n");
  const size_t line = line_end == std::string_view::npos ? held.size() : line_end;
  return line > limits.max_request_line ? 414 : 431;
}

bool IsAmbiguousHead(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return true;
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    // An LF that gets here has its CR, so this catches a folded line; a blank that opens the head
    // has no LF before it and is tested after the loop.
    if (c == '\n' && i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
      return true;
    }
  }
  return !head.empty() && (head[0] == ' ' || head[0] == '\t');
}

bool IsAmbiguousSoFar(std::string_view held) {
  // Only one CR is forgiven: of "GET /\r\r" one stays at the end, where IsAmbiguousHead counts it
  // as lone.
  if (held.ends_with('\r')) held.remove_suffix(1);
  return IsAmbiguousHead(held);
}

int MalformedHeadStatus(std::string_view head, ParseFailure failure) {
  if (failure == ParseFailure::kTooLarge) return 431;
  if (failure != ParseFailure::kBadVersion) return 400;
  const std::string_view line = head.substr(0, head.find("\r\n"));
  // Without a space rfind gives npos, and npos + 1 wraps to 0, so the whole line is taken.
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  const bool well_formed =
      std::count(line.begin(), line.end(), ' ') == 2 && version.size() == 8 &&
      version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
      version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
  return well_formed ? 505 : 400;
}

void WriteResponseHead(std::string& out, int status, const web::HeaderList& headers,
                       std::optional<uint64_t> content_length, unsigned version, bool close) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  out += "\r\nServer: kq-counter\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // Tests presence, not value: a length of 0 is still written.
  if (content_length) {
    out += "Content-Length: ";
    out += std::to_string(*content_length);
    out += "\r\n";
  }
  if (version == 11 && close) out += "Connection: close\r\n";
  if (version == 10 && !close) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

size_t LaterMinorVersionAt(std::string_view head) {
  const size_t line_end = head.find("\r\n");
  // Nine is the length of " HTTP/1.x". For "GET / HTTP/1.2" line_end is 14, the slice starts at 5
  // and the digit stands at 13.
  if (line_end == std::string_view::npos || line_end < 9) return std::string_view::npos;
  const std::string_view version = head.substr(line_end - 9, 9);
  if (!version.starts_with(" HTTP/1.") || version[8] < '2' || version[8] > '9') {
    return std::string_view::npos;
  }
  return line_end - 1;
}

size_t LeadingEmptyLines(std::string_view bytes) {
  size_t n = 0;
  while (n + 1 < bytes.size() && bytes[n] == '\r' && bytes[n + 1] == '\n') n += 2;
  return n;
}

std::string RoutedTarget(std::string_view target) {
  const size_t colon = target.find(':');
  // An empty target has no colon, so front() is not reached for it.
  if (colon == std::string_view::npos || target.front() == '/') return std::string(target);
  const std::string_view scheme = target.substr(0, colon);
  std::string_view rest = target.substr(colon + 1);
  if ((!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) ||
      !rest.starts_with("//")) {
    return std::string(target);
  }
  rest.remove_prefix(2);
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty() || authority.front() == ':' ||
      authority.find('@') != std::string_view::npos) {
    return std::string(target);
  }
  if (authority_end == std::string_view::npos) return "/";
  rest.remove_prefix(authority_end);
  std::string routed;
  routed.reserve(rest.size() + 1);
  if (rest.front() != '/') routed.push_back('/');
  routed.append(rest.data(), rest.size());
  return routed;
}

}  // namespace kq::net
