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
//   Content-Length repeated, a list or not digits   400
//   Transfer-Encoding together with Content-Length  400
//   GET / HEAD with Transfer-Encoding or a body     400
// Every refusal closes the connection after its reply. Any other method
// carrying a body passes with `close` set: its body is never read, so the
// connection cannot be reused.
//
// Before that, the bytes of a head: one that does not end within HeadLimit
// gets 414 or 431 (OversizedHeadStatus), one whose lines are folded or broken
// by a lone CR or LF gets 400 (IsAmbiguousHead; at its first lone CR or LF,
// IsAmbiguousSoFar, without waiting for its end), one the parser refuses gets
// 400, 431 or 505 (MalformedHeadStatus). After it, the head of the reply
// (WriteResponseHead), the only place a reply's head is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/message.h"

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

// The most bytes a request head may take: its request line, its fields and
// the blank line that ends it.
size_t HeadLimit(const RequestLimits& limits);

// The status for a head that did not end within HeadLimit, `held` being what
// came of it: 414 when its request line alone passed max_request_line, else
// 431.
int OversizedHeadStatus(std::string_view held, const RequestLimits& limits);

// A head whose lines are folded (a line starting with a blank) or broken by a
// CR or LF alone: such heads are read differently by different parsers, the
// stuff of request smuggling, so they are refused.
bool IsAmbiguousHead(std::string_view head);
// The bytes of a head still coming (`held`, no blank line in them yet) that
// IsAmbiguousHead refuses whatever follows: a line ended by a lone LF, or a
// CR followed by anything but LF (a CR at the end may still get its LF). A
// client that ends its lines with a lone LF never sends the blank line the
// head waits for, so such a head is refused as soon as it shows.
bool IsAmbiguousSoFar(std::string_view held);

// Why the parser refused a head.
enum class ParseFailure { kBadVersion, kTooLarge, kOther };
// The status for a head the parser refused: 505 for a well-formed request
// line naming a version the server does not speak ("HTTP/2.0"; "/a b
// HTTP/1.1" is just bad), 431 for one too large for the parser, else 400.
int MalformedHeadStatus(std::string_view head, ParseFailure failure);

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

// Writes the head of a reply into `out` (replacing what it held): the status
// line in `version` (10 or 11) with the status's reason phrase, "Server:
// kq-counter", `headers` in their order, Content-Length when it is known,
// then the Connection field where the version's default does not hold
// ("close" for an HTTP/1.1 reply after which the connection closes,
// "keep-alive" for an HTTP/1.0 one after which it stays open), and the blank
// line.
void WriteResponseHead(std::string& out, int status, const web::HeaderList& headers,
                       std::optional<uint64_t> content_length, unsigned version, bool close);

// The target a request is routed by. A target in absolute form
// ("http://host:port/path?query", scheme http or https in any letter case)
// becomes its path and query ("/" when it has no path); the host is not
// looked at, the server has one site. Any other target is returned as it is,
// for the dispatcher to judge: one not starting with "/" (another scheme, no
// host, user information "user@host", ...) gets 400.
std::string RoutedTarget(std::string_view target);

}  // namespace kq::net
