/*
 * Checks the functions that judge an HTTP request head and the one that writes a reply's head,
 * called directly without a socket. LeadingEmptyLines, IsAmbiguousSoFar and LaterMinorVersionAt
 * work on raw bytes, which may be an unfinished head. CheckRequestHead takes the parsed method,
 * target, version and headers and returns a status and whether to close, and RoutedTarget reduces
 * an absolute URL to the path and query. WriteResponseHead depends on the same version number and
 * close flag.
 */
#include "host/net/framing.h"

#include <gtest/gtest.h>

#include <optional>

namespace kq::net {
namespace {

using web::HeaderList;

TEST(Framing, ChecksLimitsAndFraming) {
  // The limits are small so that short inputs can pass them one at a time.
  RequestLimits limits;
  limits.max_request_line = 100;
  limits.max_header_line = 50;
  limits.max_headers_total = 120;
  limits.max_header_count = 4;
  const HeaderList host = {{"Host", "x"}};
  // Adds fields to one valid Host header, so that a refusal comes from what was added. In fr.5 the
  // added "host" counts as a second Host, since header names are compared without regard to case.
  auto with = [&](HeaderList more) {
    HeaderList h = host;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  struct Case {
    const char* id;
    const char* method;
    std::string target;
    // Major version times ten plus the minor: 11 is HTTP/1.1, 20 is HTTP/2.0 and 9 is HTTP/0.9.
    unsigned version;
    HeaderList headers;
    // 0 means the head is not refused here; other values are the HTTP status to answer with.
    int status;
    // Can be true with status 0: in fr.19 the POST announces a body that is not going to be read,
    // so the bytes after the head could not be taken for the next request.
    bool close;
  };
  // The size cases sit just past their limits. In fr.6 the target has 91 bytes, but with method,
  // blanks and version the line has 104, over 100. In fr.8 name and value make 49 bytes, and only
  // the ": " between them brings the line past 50. In fr.9 no line is too long and four headers
  // are allowed, but the total exceeds 120. A Content-Length of 0 is fine on a GET, yet repeated,
  // listed or signed (fr.15 to fr.17) it is refused.
  const Case cases[] = {
      {"fr.1", "GET", "/", 11, host, 0, false},
      {"fr.2", "HEAD", "/", 11, host, 0, false},
      {"fr.3", "GET", "/", 10, {}, 0, false},  // HTTP/1.0 needs no Host
      {"fr.4", "GET", "/", 11, {}, 400, true},
      {"fr.5", "GET", "/", 11, with({{"host", "y"}}), 400, true},
      {"fr.6", "GET", "/" + std::string(90, 'a'), 11, host, 414, true},
      {"fr.7", "GET", "/", 11, with({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}), 431, true},
      {"fr.8", "GET", "/", 11, with({{"Long", std::string(45, 'v')}}), 431, true},
      {"fr.9", "GET", "/", 11,
       with(
           {{"A", std::string(40, 'v')}, {"B", std::string(40, 'v')}, {"C", std::string(40, 'v')}}),
       431, true},
      {"fr.10", "GET", "/", 20, host, 505, true},
      {"fr.10a", "GET", "/", 9, host, 505, true},
      {"fr.10b", "GET", "/", 12, host, 0, false},  // HTTP/1.2 is served as HTTP/1.1
      {"fr.10c", "GET", "/", 12, {}, 400, true},
      {"fr.11", "GET", "/", 11, with({{"Content-Length", "0"}}), 0, false},
      {"fr.12", "GET", "/", 11, with({{"Content-Length", "5"}}), 400, true},
      {"fr.13", "HEAD", "/", 11, with({{"Content-Length", "1"}}), 400, true},
      {"fr.14", "GET", "/", 11, with({{"Transfer-Encoding", "chunked"}}), 400, true},
      {"fr.15", "GET", "/", 11, with({{"Content-Length", "0"}, {"Content-Length", "0"}}), 400,
       true},
      {"fr.16", "GET", "/", 11, with({{"Content-Length", "0, 0"}}), 400, true},
      {"fr.17", "GET", "/", 11, with({{"Content-Length", "+0"}}), 400, true},
      {"fr.18", "POST", "/", 11, with({{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}),
       400, true},
      {"fr.19", "POST", "/", 11, with({{"Content-Length", "3"}}), 0,
       true},  // 405 later, then close
      {"fr.20", "POST", "/", 11, host, 0, false},
      {"fr.21", "DELETE", "/", 11, with({{"Transfer-Encoding", "chunked"}}), 0, true},
  };
  for (const Case& c : cases) {
    HeadVerdict v = CheckRequestHead(c.method, c.target, c.version, c.headers, limits);
    EXPECT_EQ(v.status, c.status) << c.id;
    EXPECT_EQ(v.close, c.close) << c.id;
  }
}

// A head still coming is refused at its first lone CR or LF, and only then.
TEST(Framing, IsAmbiguousSoFar) {
  const std::pair<std::string_view, bool> cases[] = {
      {"GET / HTTP/1.1", false},
      {"GET / HTTP/1.1\r", false},  // its LF may still come
      {"GET / HTTP/1.1\r\nHost: x\r\n", false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", false},
      {"GET / HTTP/1.1\n", true},
      {"GET / HTTP/1.1\nHost: x\n", true},
      {"GET / HTTP/1.1\r\nHost: x\n", true},
      {"GET / HTTP/1.1\rH", true},
      {"GET / HTTP/1.1\r\r", true},
      {"\nGET / HTTP/1.1", true},
  };
  for (const auto& [held, refused] : cases) EXPECT_EQ(IsAmbiguousSoFar(held), refused) << held;
}

TEST(Framing, LeadingEmptyLines) {
  // The result counts bytes, in whole CR LF pairs from the start: "\r\n\r" gives 2 because its
  // last CR has no LF, and lone LFs give 0.
  const std::pair<std::string_view, size_t> cases[] = {
      {"GET", 0},    {"\r\nGET", 2}, {"\r\n\r\n\r\nGET", 6},
      {"\r\n\r", 2}, {"\n\nGET", 0}, {"\r\r\n", 0},
      {"", 0},       {"\r\n", 2},
  };
  for (const auto& [bytes, n] : cases) EXPECT_EQ(LeadingEmptyLines(bytes), n) << bytes;
}

TEST(Framing, LaterMinorVersionAt) {
  // The result is the index of the minor digit, 13 in "GET / HTTP/1.2". It is npos for 1.0 and
  // 1.1, for another major version, for a minor that is no digit, for a line whose CR LF has not
  // come, and where no blank stands right before "HTTP/".
  const std::pair<std::string_view, size_t> cases[] = {
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", 13},
      {"GET / HTTP/1.9\r\n\r\n", 13},
      {"GET / HTTP/1.1\r\n\r\n", std::string_view::npos},
      {"GET / HTTP/1.0\r\n\r\n", std::string_view::npos},
      {"GET / HTTP/2.2\r\n\r\n", std::string_view::npos},
      {"GET / HTTP/1.a\r\n\r\n", std::string_view::npos},
      {"GET / HTTP/1.2", std::string_view::npos},
      {"GET /HTTP/1.2\r\n\r\n", std::string_view::npos},
      {"GET / xHTTP/1.2\r\n\r\n", std::string_view::npos},
  };
  for (const auto& [head, at] : cases) EXPECT_EQ(LaterMinorVersionAt(head), at) << head;
}

TEST(Framing, RoutedTarget) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a/b?c=d", "/a/b?c=d"},
      {"http://example.org/a/b?c=d", "/a/b?c=d"},
      {"HTTP://example.org:8080/a", "/a"},
      {"https://[::1]:8443/", "/"},
      {"http://example.org", "/"},
      {"http://example.org?q=1", "/?q=1"},
      {"http://example.org/a%2Fb", "/a%2Fb"},  // left to the path's own checks
      // As they are, for the dispatcher to refuse (400) or not (OPTIONS *: 405).
      {"http:///a", "http:///a"},
      {"http://:80/a", "http://:80/a"},
      {"http://user:pw@example.org/a", "http://user:pw@example.org/a"},
      {"http:/a", "http:/a"},
      {"ftp://example.org/a", "ftp://example.org/a"},
      {"*", "*"},
      {"example.org:80", "example.org:80"},
  };
  for (const auto& [target, routed] : cases) EXPECT_EQ(RoutedTarget(target), routed) << target;
}

TEST(Framing, WriteResponseHead) {
  const HeaderList type = {{"Content-Type", "text/css"}, {"Cache-Control", "no-store"}};
  struct Case {
    int status;
    // With nullopt no Content-Length is written at all, unlike 0, which is written as a length.
    std::optional<uint64_t> length;
    unsigned version;
    bool close;
    std::string_view head;
  };
  // The Connection header appears only where the choice differs from the version's default:
  // "close" for HTTP/1.1 and "keep-alive" for HTTP/1.0. The last case closes an HTTP/1.0
  // connection and so has none.
  const Case cases[] = {
      {200, 6, 11, false,
       "HTTP/1.1 200 OK\r\nServer: kq-counter\r\nContent-Type: text/css\r\n"
       "Cache-Control: no-store\r\nContent-Length: 6\r\n\r\n"},
      {404, 0, 11, true,
       "HTTP/1.1 404 Not Found\r\nServer: kq-counter\r\nContent-Type: text/css\r\n"
       "Cache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {200, 6, 10, false,
       "HTTP/1.0 200 OK\r\nServer: kq-counter\r\nContent-Type: text/css\r\n"
       "Cache-Control: no-store\r\nContent-Length: 6\r\nConnection: keep-alive\r\n\r\n"},
      // A HEAD answer whose length would need running the counter.
      {503, std::nullopt, 10, true,
       "HTTP/1.0 503 Service Unavailable\r\nServer: kq-counter\r\nContent-Type: text/css\r\n"
       "Cache-Control: no-store\r\n\r\n"},
  };
  // Starts filled and is reused for each case, to show that a call replaces the contents; if it
  // appended, the first comparison would already fail.
  std::string out = "left over from the last reply";
  for (const Case& c : cases) {
    WriteResponseHead(out, c.status, type, c.length, c.version, c.close);
    EXPECT_EQ(out, c.head);
  }
}

}  // namespace
}  // namespace kq::net
