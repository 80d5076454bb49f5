// The checks a request head must pass before it is dispatched: size limits
// and unambiguous message framing. Pure; thread-safe.
//
//   request line longer than max_request_line       414
//   more header fields than max_header_count        431
//   one field ("Name: value") over max_header_line  431
//   all fields together over max_headers_total      431
//   HTTP version other than 1.0 / 1.1               505
//   HTTP/1.1 without exactly one Host               400
//   Content-Length repeated, a list or not digits   400, close
//   Transfer-Encoding together with Content-Length  400, close
//   GET / HEAD with Transfer-Encoding or a body     400, close
// Any other method carrying a body passes with `close` set: its body is never
// read, so the connection cannot be reused.
#pragma once

#include <cstddef>
#include <string_view>

#include "host/http/message.h"

namespace kq::http {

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

// `version` is 10 for HTTP/1.0, 11 for HTTP/1.1.
HeadVerdict CheckRequestHead(std::string_view method, std::string_view target, unsigned version,
                             const HeaderList& headers, const RequestLimits& limits);

}  // namespace kq::http
