// The protocol edge of the real binary: refused paths, framing and size
// errors, methods.
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "refused_paths.h"

namespace kq::e2e {
namespace {

// Starts the real server for each test and checks how it refuses paths, framing, sizes and
// methods. Init comes before Serve, and files that must stay hidden are planted between the two.
class HttpE2e : public E2eFixture {};

TEST_F(HttpE2e, NeverServesTheDatabaseOrAnythingOutsideTheSite) {
  Init();
  PlantFilesNeverServed(site());
  Serve();
  auto not_found = Get("/public/missing.txt");
  ASSERT_EQ(not_found.status, 404);
  for (const char* target : kRefusedTargets) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, not_found.body) << target;
  }
  // Without a file that is served, a server answering 404 to everything would pass the loop above.
  EXPECT_EQ(Get("/public/a.txt").body, "a");
  EXPECT_EQ(Get("/public/a.txt").Header("Content-Type"), "text/plain");
}

TEST_F(HttpE2e, StrictFramingAndLimits) {
  Init();
  Serve();
  struct Case {
    const char* id;
    std::string request;
    int status;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  // Repeated lengths are refused even when they agree (e.1), and a correctly framed body is
  // refused on GET (e.3). With PUT the method decides: 405, not 400 (e.6).
  const Case cases[] = {
      {"e.1", "GET / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"e.2",
       "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       400},
      {"e.3", "GET / HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab", 400},
      {"e.4", "GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"e.5", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'y') + "\r\n\r\n", 431},
      {"e.6", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nz", 405},
  };
  for (const Case& c : cases) {
    testing::HttpConnection connection(server_->port());
    connection.Send(c.request);
    auto r = connection.Read();
    // Stops the test here when no answer came, since the next line dereferences it.
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->status, c.status) << c.id;
    // The server must also close: after a refused request, leftover bytes could otherwise be read
    // as a new one.
    EXPECT_TRUE(connection.ClosedByPeer()) << c.id;
  }
  auto head = Get("/index.html", "127.0.0.1", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto del = Get("/index.html", "127.0.0.1", {}, "DELETE");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.Header("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace kq::e2e
