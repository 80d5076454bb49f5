// See framing.h.
#include "host/http/framing.h"

#include <string>

namespace kq::http {

// The first check that fails decides the status, sizes before version and framing: under the
// default limits, 101 fields with an unknown version give 431, not 505.
HeadVerdict CheckRequestHead(std::string_view method, std::string_view target, unsigned version,
                             const HeaderList& headers, const RequestLimits& limits) {
  // "METHOD SP target SP HTTP/1.1"
  if (method.size() + target.size() + 10 > limits.max_request_line) return {414, true};
  if (headers.size() > limits.max_header_count) return {431, true};
  size_t total = 0;
  for (const auto& [name, value] : headers) {
    // Counts the ": " but not the line break, which only the total includes: "Host: a" is 7 here
    // and adds 9 to the total.
    size_t line = name.size() + 2 + value.size();
    if (line > limits.max_header_line) return {431, true};
    total += line + 2;
  }
  if (total > limits.max_headers_total) return {431, true};
  if (version != 10 && version != 11) return {505, true};
  if (version == 11 && HeaderValues(headers, "Host").size() != 1) return {400, true};

  auto lengths = HeaderValues(headers, "Content-Length");
  auto encodings = HeaderValues(headers, "Transfer-Encoding");
  if (lengths.size() > 1) return {400, true};
  bool has_body = !encodings.empty();
  if (lengths.size() == 1) {
    std::string_view text = lengths.front();
    // Any number of 19 digits fits in an unsigned 64-bit integer.
    if (text.empty() || text.size() > 19) return {400, true};
    for (char c : text) {
      if (c < '0' || c > '9') return {400, true};
    }
    if (!encodings.empty()) return {400, true};
    // A length of "0" or "000" means no body, so a GET that sends it passes.
    has_body = text.find_first_not_of('0') != std::string_view::npos;
  }
  if (method == "GET" || method == "HEAD") {
    if (has_body) return {400, true};
    return {};
  }
  return {0, has_body};
}

}  // namespace kq::http
