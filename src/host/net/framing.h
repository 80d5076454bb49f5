// The checks a request head must pass before it is dispatched: size limits
// and unambiguous message framing, and the forms of a head the server takes
// besides the plain one (empty lines before it, a target in absolute form).
// Pure; thread-safe.
//
//   request line longer than max_request_line       414
//   more header fields than max_header_count        431
//   one field ("Name: value") over max_header_line  431
//   all fields together over max_headers_total      431
//   HTTP version other than 1.x                     505
//   HTTP/1.1 (or 1.x above) without exactly one Host 400
//   Content-Length repeated, a list or not digits   400, close
//   Transfer-Encoding together with Content-Length  400, close
//   GET / HEAD with Transfer-Encoding or a body     400, close
// Any other method carrying a body passes with `close` set: its body is never
// read, so the connection cannot be reused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/web/message.h"

namespace kq::net {

struct RequestLimits {
  size_t max_request_line = 8192;
  size_t max_header_line = 8192;
  size_t max_headers_total = 32768;
  size_t max_header_count = 100;
};

struct HeadVerdict {
  int status = 0;      // 0: dispatch the request
  bool close = false;  // close the connection after the reply
};

// `version` is 10 for HTTP/1.0, 11 for HTTP/1.1 (12 for HTTP/1.2, ...). A
// minor version above 1 is served as HTTP/1.1.
HeadVerdict CheckRequestHead(std::string_view method, std::string_view target, unsigned version,
                             const web::HeaderList& headers, const RequestLimits& limits);

// The HTTP version a request is answered in: 10 for HTTP/1.0, else 11.
inline unsigned AnsweredVersion(unsigned version) { return version == 10 ? 10 : 11; }

// Where the minor version digit stands in a head whose request line ends in
// "HTTP/1.x" with x from 2 to 9, so that the head can be read as HTTP/1.1
// (the parser knows only 1.0 and 1.1); npos for any other head.
size_t LaterMinorVersionAt(std::string_view head);

// How many bytes at the start of `bytes` are empty lines (CRLF), which a
// server ignores before a request line. A lone CR at the end is not counted
// (its LF may still come).
size_t LeadingEmptyLines(std::string_view bytes);

// The target a request is routed by. A target in absolute form
// ("http://host:port/path?query", scheme http or https in any letter case)
// becomes its path and query ("/" when it has no path); the host is not
// looked at, the server has one site. Any other target is returned as it is,
// for the dispatcher to judge: one not starting with "/" (another scheme, no
// host, user information "user@host", ...) gets 400.
std::string RoutedTarget(std::string_view target);

}  // namespace kq::net
