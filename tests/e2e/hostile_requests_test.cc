// The table of hostile requests: each gets its expected answer, and nothing
// is stored by any of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

class HostileRequests : public E2eFixture {
 protected:
  void SetUp() override {
    Init();
    Serve({"--trusted_proxies", "127.0.0.1", "--session_capacity", "50"});
    // One visit, so that "nothing stored" has a baseline to compare with.
    ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.8.1").status, 200);
    baseline_ = Stats();
  }

  // The statistics page, without the date line (it is the same all day).
  std::string Stats() {
    // Viewing the page must not count as a visit, or two calls in a row would differ and the
    // baseline comparisons would fail.
    const auto page = Get("/KQ_Counter/Default?WCI=VIEW", "127.0.0.1");
    EXPECT_EQ(page.status, 200);
    return page.body;
  }

  // Sends the bytes on a new connection; the status of the answer, or 0 when
  // the server closed without one.
  int Raw(const std::string& bytes, const std::string& source = "127.0.8.50") {
    // The bytes go out exactly as given, on a connection of their own, so a refused request cannot
    // disturb the next. The default source is not in the baseline, so a counted visit from it
    // would change the page.
    testing::HttpConnection connection(server_->port(), source);
    connection.Send(bytes);
    const auto reply = connection.Read();
    if (reply) ExpectNoPassword(reply->head + reply->body, "a reply");
    // No case expects 0, so a server that closes without answering fails the comparison.
    return reply ? reply->status : 0;
  }

  std::string baseline_;
};

TEST_F(HostileRequests, MalformedAndOversizedRequestsAreRefused) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string counter = "GET /KQ_Counter/Default HTTP/1.1\r\n";
  std::string many_headers = counter + host;
  // The 500 headers are short, 4,890 bytes together, so this case tests their number, where
  // header.long tests the size of one.
  for (int i = 0; i < 500; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* id;
    std::string request;
    int status;
  };
  // The two strings built with an explicit length (12 and 11 bytes) contain a NUL; without the
  // length they would end there. A well-formed but unknown version gets 505, a misspelt protocol
  // name 400. A body on GET is refused even when its length is right.
  const Case cases[] = {
      {"line.long",
       "GET /KQ_Counter/Default?" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"header.long", counter + host + "X: " + std::string(70000, 'y') + "\r\n\r\n", 431},
      {"headers.many", many_headers + "\r\n", 431},
      {"cl.twice-differ", counter + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"cl.with-te",
       counter + host + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", 400},
      {"cl.malformed", counter + host + "Content-Length: 1x\r\n\r\n", 400},
      {"cl.negative", counter + host + "Content-Length: -1\r\n\r\n", 400},
      {"te.alone", counter + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 400},
      {"body.on-get", counter + host + "Content-Length: 5\r\n\r\nhello", 400},
      {"obs-fold", counter + host + "X-A: one\r\n two\r\n\r\n", 400},
      {"bare-cr", counter + host + "X-A: one\rX-B: two\r\n\r\n", 400},
      {"bare-lf", "GET /KQ_Counter/Default HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
      {"bare-cr-only", "GET /KQ_Counter/Default HTTP/1.1\rHost: 127.0.0.1\r\r", 400},
      {"nul-in-header", counter + host + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"method.post", "POST /KQ_Counter/Default HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
       405},
      {"method.put", "PUT /KQ_Counter/Default HTTP/1.1\r\n" + host + "\r\n", 405},
      {"method.delete", "DELETE /KQ_Counter/Default HTTP/1.1\r\n" + host + "\r\n", 405},
      {"method.options", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 405},
      {"method.trace", "TRACE /KQ_Counter/Default HTTP/1.1\r\n" + host + "\r\n", 405},
      {"version.unknown", "GET /KQ_Counter/Default HTTP/9.9\r\n" + host + "\r\n", 505},
      {"version.bogus", "GET /KQ_Counter/Default HTXP/1.1\r\n" + host + "\r\n", 400},
      {"host.twice", counter + host + host + "\r\n", 400},
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Raw(c.request), c.status) << c.id;
  }
  // One comparison covers the whole table: a visit counted by any case would show here.
  EXPECT_EQ(Stats(), baseline_);
}

TEST_F(HostileRequests, PathsAtTheDatabaseAndOutOfTheSiteAllGetTheSame404) {
  // The answer for a page that does not exist is the reference. Matching its body too means a
  // reply does not reveal that the database is there.
  const auto not_found = Get("/no-such-page.html");
  ASSERT_EQ(not_found.status, 404);
  for (const char* target :
       {"/KQ_Counter/derediz.mdb", "/KQ_Counter/DeReDiZ.mDb", "/KQ_COUNTER/derediz.mdb",
        "/KQ_Counter/derediz.mdb-WAL", "/KQ_Counter/%64erediz.mdb", "/KQ_Counter/derediz%252emdb",
        "/KQ_Counter%252fderediz.mdb", "/KQ_Counter%5cderediz.mdb", "/KQ_Counter\\derediz.mdb",
        "/KQ_Counter/derediz.mdb%00.html", "/KQ_Counter/./derediz.mdb",
        "/x/../KQ_Counter/derediz.mdb", "/%2e%2e/%2e%2e/etc/passwd", "/..%5c..%5cetc/passwd",
        "/KQ_Counter/Default/../derediz.mdb", "//etc/passwd", "/.git/config"}) {
    const auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, not_found.body) << target;
  }
  EXPECT_EQ(Stats(), baseline_);
}

TEST_F(HostileRequests, ForgedForwardedAddresses) {
  // 10,240 characters, refused with 431 whether or not the peer is trusted.
  const std::string big(10 * 1024, '1');
  struct Case {
    const char* id;
    std::string peer, forwarded;
    int status;
  };
  // From an untrusted peer the header is ignored: the peer itself is counted
  // (once), whatever the header says. From the trusted proxy, anything that
  // is not an address is refused and nothing is counted.
  const Case cases[] = {
      {"untrusted.sql", "127.0.8.2", "' OR '1'='1", 200},
      {"untrusted.statement", "127.0.8.2", "1.2.3.4'; Delete From TEMP_TB; --", 200},
      {"untrusted.markup", "127.0.8.2", "<script>alert(1)</script>", 200},
      {"untrusted.invalid", "127.0.8.2", "999.1.1.1", 200},
      {"untrusted.10k", "127.0.8.2", big, 431},
      {"trusted.sql", "127.0.0.1", "' OR '1'='1", 400},
      {"trusted.statement", "127.0.0.1", "1.2.3.4'; Delete From TEMP_TB; --", 400},
      {"trusted.markup", "127.0.0.1", "<b>x</b>", 400},
      {"trusted.invalid", "127.0.0.1", "999.1.1.1", 400},
      {"trusted.10k", "127.0.0.1", big, 431},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get("/KQ_Counter/Default", c.peer, {"X-Forwarded-For: " + c.forwarded}).status,
              c.status)
        << c.id;
  }
  const std::string stats = Stats();
  EXPECT_NE(stats.find(">127.0.8.2<"), std::string::npos);
  EXPECT_NE(stats.find(Gbk("总访问数：") + "</td><td width='300'>2</td>"), std::string::npos);
  // The search is case-sensitive and covers the whole page, so adding "OR" in capitals to the
  // page's own text would fail it.
  for (const char* absent : {"script", "1.2.3.4", "999.1.1.1", "OR"}) {
    EXPECT_EQ(stats.find(absent), std::string::npos) << absent;
  }
}

TEST_F(HostileRequests, InventedSessionsAndHostsChangeNothing) {
  const auto first = Get("/KQ_Counter/Default", "127.0.8.1");
  // A fixed seed gives the same ids on every run, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    // Two numbers padded to 16 hex digits make 32 characters, plus the closing NUL.
    char id[33];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    const auto r =
        Get("/KQ_Counter/Default", "127.0.8.1", {std::string("Cookie: KQSESSIONID=") + id});
    ASSERT_EQ(r.status, 200);
    // An invented id is never adopted.
    ASSERT_EQ(r.Header("Set-Cookie").find(id), std::string::npos);
  }
  for (const char* host : {"evil.example", "<script>x</script>", "a\"b", "127.0.0.1:1/../x"}) {
    testing::HttpConnection connection(server_->port(), "127.0.8.1");
    connection.Send(std::string("GET /KQ_Counter/Default HTTP/1.1\r\nHost: ") + host + "\r\n\r\n");
    const auto r = connection.Read();
    ASSERT_TRUE(r) << host;
    // Equal bodies show that the Host value neither appears in the counter's output nor alters it.
    EXPECT_EQ(r->body, first.body) << host;
  }
  EXPECT_EQ(Stats(), baseline_);
}

TEST_F(HostileRequests, SlowSendersDoNotStopOtherClients) {
  std::vector<std::unique_ptr<testing::HttpConnection>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<testing::HttpConnection>(server_->port(), "127.0.9.1"));
    // The header line is left unfinished, so the server keeps waiting for the rest of these 64
    // requests.
    slow.back()->Send("GET /KQ_Counter/Default HTTP/1.1\r\nHost: x\r\nX-Slow: ");
  }
  for (int round = 0; round < 5; ++round) {
    // One more byte per round keeps the connections active without completing a request; after
    // five rounds the value is "aaaaa".
    for (auto& c : slow) c->Send("a");
    const auto r = Get("/KQ_Counter/Default", "127.0.8.1");
    EXPECT_EQ(r.status, 200) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Stats(), baseline_);
}

}  // namespace
}  // namespace kq::e2e
