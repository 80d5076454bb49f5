// The server over real sockets, in this process, with the fake component.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "host/http/message.h"
#include "host/net/serve.h"
#include "host/runtime/host_ops.h"
#include "host/site/site_fixture.h"
#include "host/text/gb2312.h"
#include "support/http_client.h"

namespace kq::net {
namespace {

using kq::testing::Fetch;
using kq::testing::HttpConnection;
using kq::testing::RequestText;
using web::kStreamThreshold;
using web::StatusReply;
using web::testing::FakeComponent;
using namespace std::chrono_literals;

// The bytes the server sends for one request on a new connection, read until
// it closes the connection; `closed` is false when the timeout came first.
struct Exchange {
  std::string bytes;
  bool closed = false;
};
// A client that connects (with that receive window, 0: the system's) and
// asks for a page.
int Ask(uint16_t port, const std::string& request, int window) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (window > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Exchange SendAndReadToEnd(uint16_t port, const std::string& request,
                          std::chrono::milliseconds timeout = 20s) {
  Exchange out;
  const int fd = Ask(port, request, 0);
  if (fd < 0) return out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A line of a long page, with characters to encode.
std::string PageLine(int i) { return "<tr><td>" + std::to_string(i) + " 今日访客：</td></tr>"; }

class ServerTest : public ::testing::Test, public web::testing::SiteFixture {
 protected:
  ~ServerTest() override { StopServer(); }

  void StartServer(std::function<void(ServeConfig&)> adjust = {}) {
    WriteFile("style.css", "body{}");
    ServeConfig config;
    config.root = root().string();
    config.listen = "127.0.0.1:0";
    config.threads = 2;
    config.first_byte_timeout = 2s;
    config.header_timeout = 2s;
    config.idle_timeout = 2s;
    config.shutdown_grace = 5s;
    config.registry = &registry_;
    config.provider = &provider_;
    config.regional = &regional_;
    config.clock = &clock_;
    config.handle_signals = false;
    if (adjust) adjust(config);
    std::promise<std::pair<uint16_t, std::function<void()>>> ready;
    auto listening = ready.get_future();
    config.on_listening = [&ready](const std::string& bound, std::function<void()> stop) {
      ready.set_value(
          {static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))), std::move(stop)});
    };
    config_ = config;
    server_ = std::async(std::launch::async, [this] { return Serve(config_); });
    auto [port, stop] = listening.get();
    port_ = port;
    stop_ = std::move(stop);
  }

  int StopServer() {
    if (!server_.valid()) return -1;
    stop_();
    return server_.get();
  }

  ServeConfig config_;
  std::future<int> server_;
  std::function<void()> stop_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAlivePipeliningAndHead) {
  script_.start = [](FakeComponent& f) { f.Write("[" + f.RemoteAddr() + "] 今日"); };
  StartServer();
  HttpConnection c(port_, "127.0.0.7");
  // Two requests in one write: both answered in order on the same connection.
  c.Send(RequestText("GET", "/KQ_Counter/Default") + RequestText("HEAD", "/style.css"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "[127.0.0.7] \xbd\xf1\xc8\xd5");  // GB2312 on the wire
  EXPECT_EQ(first->Header("Content-Type"), "text/html; charset=gb2312");
  EXPECT_EQ(first->Header("Cache-Control"), "no-store");
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "6");
  EXPECT_EQ(head->Header("Content-Type"), "text/css");
  // No body followed the HEAD answer: the next answer parses cleanly.
  c.Send(RequestText("GET", "/style.css"));
  auto css = c.Read();
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{}");

  // HTTP/1.0 without keep-alive is closed after its answer.
  HttpConnection old(port_);
  old.Send("GET /style.css HTTP/1.0\r\n\r\n");
  auto answer = old.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(ServerTest, AStaticFileIsSentWholeAfterItsHead) {
  // Three pieces and a bit, every byte value in it.
  std::string file(3 * 64 * 1024 + 7, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 256);
  StartServer([this, &file](ServeConfig&) { WriteFile("big.css", file); });
  const std::string length = std::to_string(file.size());
  // HTTP/1.0 kept alive, then the next request on the same connection.
  Exchange got = SendAndReadToEnd(
      port_,
      "GET /big.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /style.css HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes,
            "HTTP/1.0 200 OK\r\nServer: kq-counter\r\nContent-Type: text/css\r\n"
            "Content-Length: " +
                length + "\r\nConnection: keep-alive\r\n\r\n" + file +
                "HTTP/1.0 200 OK\r\nServer: kq-counter\r\nContent-Type: "
                "text/css\r\nContent-Length: 6\r\n\r\nbody{}");
  // HEAD: the head alone, with the file's length.
  got = SendAndReadToEnd(port_, "HEAD /big.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.bytes,
            "HTTP/1.1 200 OK\r\nServer: kq-counter\r\nContent-Type: text/css\r\n"
            "Content-Length: " +
                length + "\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, OtherMethodsGet405) {
  StartServer();
  HttpConnection c(port_);
  c.Send(RequestText("DELETE", "/style.css"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->Header("Allow"), "GET, HEAD");
  // A method with a body that is never read: answered, then closed.
  HttpConnection post(port_);
  post.Send(RequestText("POST", "/KQ_Counter/Default", {"Content-Length: 3"}) + "abc");
  r = post.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_TRUE(post.ClosedByPeer());
}

TEST_F(ServerTest, BadFramingAndOversizedHeadsAreRefusedAndClosed) {
  StartServer();
  const std::string host = "Host: x\r\n";
  std::string many_headers;
  for (int i = 0; i < 101; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  std::string big_headers;
  for (int i = 0; i < 5; ++i)
    big_headers += "X-" + std::to_string(i) + ": " + std::string(7000, 'v') + "\r\n";
  struct Case {
    const char* id;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"b.1", "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"b.2", "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", 400},
      {"b.3", "GET / HTTP/1.1\r\n" + host + "Content-Length: 0, 0\r\n\r\n", 400},
      {"b.4",
       "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       400},
      {"b.5", "GET / HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 400},
      {"b.6", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"b.7", "HEAD / HTTP/1.1\r\n" + host + "Content-Length: 1\r\n\r\nx", 400},
      {"b.8", "GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"b.9", "GET / HTTP/1.1\r\n" + host + "Host: y\r\n\r\n", 400},
      {"b.10", "GARBAGE\r\n\r\n", 400},
      {"b.11", "GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"b.12", "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
      {"b.13", "GET http://x/style.css HTTP/1.2\r\n\r\n", 400},  // no Host
      {"b.13a", "\n\nGET / HTTP/1.1\r\n" + host + "\r\n", 400},  // bare LF lines
      // Lines ended by a lone LF or CR only: refused at once, not at the header
      // timeout (the blank line the head waits for never comes).
      {"b.13b", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"b.13c", "GET / HTTP/1.1\r\nHost: x\n", 400},
      {"b.13d", "GET / HTTP/1.1\rHost: x\r\r", 400},
      {"b.14", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"b.15", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"b.16", "GET /" + std::string(50000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"b.17", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'v') + "\r\n\r\n", 431},
      {"b.18", "GET / HTTP/1.1\r\n" + host + many_headers + "\r\n", 431},
      {"b.19", "GET / HTTP/1.1\r\n" + host + big_headers + "\r\n", 431},
  };
  for (const Case& c : cases) {
    HttpConnection connection(port_);
    connection.Send(c.request);
    auto r = connection.Read(c.request.starts_with("HEAD"));  // no body after a HEAD answer
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->status, c.status) << c.id;
    EXPECT_TRUE(connection.ClosedByPeer()) << c.id;
  }
  // Targets that are neither a path nor an http(s) URL with a host: 400, and
  // the connection goes on.
  for (const char* target : {"ftp://x/style.css", "http:///style.css", "http://user@x/style.css"}) {
    HttpConnection connection(port_);
    connection.Send(RequestText("GET", target) + RequestText("GET", "/style.css"));
    auto r = connection.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, 400) << target;
    r = connection.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->body, "body{}") << target;
  }
}

// Other forms of a head the server takes, each answered like the plain one.
TEST_F(ServerTest, EmptyLinesAbsoluteTargetsAndLaterMinorVersions) {
  script_.start = [](FakeComponent& f) { f.Write("start"); };
  script_.view = [](FakeComponent& f) { f.Write("view"); };
  WriteFile("index.html", "home");
  StartServer();
  struct Case {
    const char* id;
    std::string request;
    std::string body;
  };
  const Case cases[] = {
      {"h.1", "\r\n\r\nGET /style.css HTTP/1.1\r\nHost: x\r\n\r\n", "body{}"},
      {"h.2", "GET http://example.org/style.css HTTP/1.1\r\nHost: x\r\n\r\n", "body{}"},
      {"h.3", "GET HTTPS://example.org:8443/KQ_Counter/Default HTTP/1.1\r\nHost: x\r\n\r\n",
       "start"},
      {"h.4", "GET http://example.org/KQ_Counter/Default?WCI=VIEW HTTP/1.1\r\nHost: x\r\n\r\n",
       "view"},
      {"h.5", "GET http://example.org?b=2 HTTP/1.1\r\nHost: x\r\n\r\n", "home"},
      {"h.6", "GET /style.css HTTP/1.2\r\nHost: x\r\n\r\n", "body{}"},
      {"h.7", "GET /style.css HTTP/1.9\r\nHost: x\r\nConnection: close\r\n\r\n", "body{}"},
  };
  for (const Case& c : cases) {
    HttpConnection connection(port_);
    connection.Send(c.request);
    auto r = connection.Read();
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->status, 200) << c.id;
    EXPECT_EQ(r->body, c.body) << c.id;
    EXPECT_TRUE(r->head.starts_with("HTTP/1.1 200")) << c.id;
  }
  // Between keep-alive requests too, sent apart or together.
  HttpConnection kept(port_);
  kept.Send(RequestText("GET", "/style.css") + "\r\n");
  ASSERT_TRUE(kept.Read());
  kept.Send("\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  kept.Send(RequestText("GET", "/style.css") + "\r\n" + RequestText("GET", "/style.css"));
  for (int i = 0; i < 2; ++i) {
    auto r = kept.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "body{}");
  }
  // An HTTP/1.2 request keeps its connection as HTTP/1.1 does; one with
  // "Connection: close" (h.7) was closed.
  HttpConnection later(port_);
  later.Send("GET /style.css HTTP/1.2\r\nHost: x\r\n\r\n" + RequestText("GET", "/style.css"));
  EXPECT_TRUE(later.Read());
  EXPECT_TRUE(later.Read());
}

TEST_F(ServerTest, SlowHeadsAndIdleConnectionsAreClosed) {
  StartServer([](ServeConfig& c) {
    c.first_byte_timeout = 300ms;
    c.header_timeout = 300ms;
    c.idle_timeout = 300ms;
  });
  HttpConnection slow(port_);
  slow.Send("GET /style.css HTTP/1.1\r\nHo");  // and never the rest
  EXPECT_TRUE(slow.ClosedByPeer(5s));
  HttpConnection idle(port_);
  EXPECT_TRUE(idle.ClosedByPeer(5s));
  HttpConnection kept(port_);
  kept.Send(RequestText("GET", "/style.css"));
  ASSERT_TRUE(kept.Read());
  EXPECT_TRUE(kept.ClosedByPeer(5s));  // idle after its answer
  // Empty lines are no request: they do not keep a connection open.
  HttpConnection blank(port_);
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    try {
      blank.Send("\r\n");
    } catch (const std::runtime_error&) {
      closed = true;  // reset by the server
      break;
    }
    closed = blank.ClosedByPeer(100ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, TheFirstByteTimeoutIsShorterThanTheIdleTimeout) {
  StartServer([](ServeConfig& c) {
    c.first_byte_timeout = 300ms;
    c.idle_timeout = 20s;
  });
  HttpConnection fresh(port_);
  HttpConnection kept(port_);
  kept.Send(RequestText("GET", "/style.css"));
  ASSERT_TRUE(kept.Read());
  EXPECT_TRUE(fresh.ClosedByPeer(5s));
  EXPECT_FALSE(kept.ClosedByPeer(1s));
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  script_.view = [&](FakeComponent& f) {  // runs on a waiting thread
    std::unique_lock lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    f.Write("page");
  };
  StartServer([](ServeConfig& c) {
    c.max_connections = 2;
    c.threads = 2;
  });
  auto served = [this](HttpConnection& c) {
    c.Send(RequestText("GET", "/style.css"));
    auto r = c.Read();
    return r && r->body == "body{}";
  };
  // Which connection went idle first is the server's view: each step gives it
  // time to see the last one out.
  auto settle = [] { std::this_thread::sleep_for(100ms); };
  {
    auto a = std::make_unique<HttpConnection>(port_);
    auto b = std::make_unique<HttpConnection>(port_);
    ASSERT_TRUE(served(*a));
    settle();
    ASSERT_TRUE(served(*b));
    settle();
    ASSERT_TRUE(served(*a));  // b is now the one idle longest
    settle();
    HttpConnection c(port_);
    EXPECT_TRUE(served(c));
    EXPECT_TRUE(b->ClosedByPeer());
    settle();
    EXPECT_TRUE(served(*a));
    settle();
    // A new connection that has sent nothing is idle too.
    HttpConnection d(port_);
    EXPECT_TRUE(c.ClosedByPeer());
    settle();
    EXPECT_TRUE(served(*a));
    settle();
    HttpConnection e(port_);
    EXPECT_TRUE(served(e));
    EXPECT_TRUE(d.ClosedByPeer());
    EXPECT_TRUE(served(*a));
  }
  settle();  // all of them are gone by now

  // When no connection is idle, a newcomer is closed.
  HttpConnection x(port_), y(port_);
  x.Send(RequestText("GET", "/KQ_Counter/Default?WCI=VIEW"));
  y.Send(RequestText("GET", "/KQ_Counter/Default?WCI=VIEW"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 2; }));
  }
  HttpConnection z(port_);
  EXPECT_TRUE(z.ClosedByPeer());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(x.Read());
  EXPECT_TRUE(y.Read());
}

TEST_F(ServerTest, OneAddressHoldsABoundedNumberOfConnections) {
  StartServer([](ServeConfig& c) {
    c.max_connections_per_address = 2;
    c.trusted_proxies = "127.0.0.9";
  });
  auto served = [this](HttpConnection& c) {
    c.Send(RequestText("GET", "/style.css"));
    auto r = c.Read();
    return r && r->body == "body{}";
  };
  auto first = std::make_unique<HttpConnection>(port_, "127.0.0.5");
  HttpConnection second(port_, "127.0.0.5");
  ASSERT_TRUE(served(*first));
  ASSERT_TRUE(served(second));
  HttpConnection third(port_, "127.0.0.5");
  EXPECT_TRUE(third.ClosedByPeer());
  HttpConnection other(port_, "127.0.0.6");
  EXPECT_TRUE(served(other));
  std::vector<std::unique_ptr<HttpConnection>> proxy;
  for (int i = 0; i < 5; ++i) {
    proxy.push_back(std::make_unique<HttpConnection>(port_, "127.0.0.9"));
    EXPECT_TRUE(served(*proxy.back())) << i;
  }
  // A place given back can be taken again.
  first.reset();
  bool again = false;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    HttpConnection next(port_, "127.0.0.5");
    next.Send(RequestText("GET", "/style.css"));
    again = next.Read(false, 1s).has_value();
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
}

TEST(ConnectionCap, FollowsTheOpenFileLimit) {
  struct Case {
    size_t open_files, threads, max_connections, cap;
  };
  const Case cases[] = {
      {1024, 66, 0, 1024 - 392},  // the reserve for the threads
      {20000, 66, 0, 15000},      // a quarter of the limit
      {20000, 66, 1000, 1000},    // the setting lowers it
      {20000, 66, 50000, 15000},  // but never raises it
      {100, 66, 0, 1},            // at least one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionCap(c.open_files, c.threads, c.max_connections), c.cap) << c.open_files;
  }
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndFinishesRequestsInFlight) {
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  script_.start = [&](FakeComponent& f) {
    std::unique_lock lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    f.Write("finished");
  };
  StartServer();
  HttpConnection idle(port_);
  idle.Send(RequestText("GET", "/style.css"));
  ASSERT_TRUE(idle.Read());
  HttpConnection busy(port_);
  busy.Send(RequestText("GET", "/KQ_Counter/Default"));
  // A request pipelined behind one in flight came before the stop too; it
  // counts in the other folder, whose write lock is its own.
  HttpConnection pipelined(port_);
  pipelined.Send(RequestText("GET", "/sub/KQ_Counter/Default") + RequestText("GET", "/style.css"));
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return entered == 2; });
  }
  stop_();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Header("Connection"), "close");
  r = pipelined.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->Header("Connection"), "");
  r = pipelined.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body{}");
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(server_.get(), 0);
  EXPECT_THROW(HttpConnection late(port_), std::runtime_error);  // no longer listening
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  script_.start = [](FakeComponent& f) { f.Write(f.RemoteAddr()); };
  StartServer([](ServeConfig& c) { c.threads = 4; });
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      std::string source = "127.0.1." + std::to_string(t + 1);
      HttpConnection c(port_, source);
      for (int i = 0; i < 25; ++i) {
        c.Send(RequestText("GET", "/KQ_Counter/Default"));
        auto r = c.Read();
        if (r && r->status == 200 && r->body == source) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(ServerTest, ALongOutputIsSpooledAndSentWithItsLength) {
  constexpr int kLines = 30000;  // a little over 1,000,000 bytes
  std::string text;
  for (int i = 0; i < kLines; ++i) text += PageLine(i);
  const std::string bytes = EncodeGb2312(text);
  ASSERT_GT(bytes.size(), 1'000'000u);
  script_.view = [](FakeComponent& f) {
    for (int i = 0; i < kLines; ++i) f.Write(PageLine(i));
  };
  StartServer();
  HttpConnection c(port_);
  c.Send(RequestText("GET", "/KQ_Counter/Default?WCI=VIEW"));
  auto page = c.Read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=gb2312");
  EXPECT_EQ(page->Header("Cache-Control"), "no-store");
  EXPECT_EQ(page->Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(page->Header("Transfer-Encoding"), "");
  EXPECT_TRUE(page->body == bytes) << page->body.size() << " bytes of " << bytes.size();
  // The connection stays usable after it.
  c.Send(RequestText("GET", "/style.css"));
  auto css = c.Read();
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{}");

  // An HTTP/1.0 client gets the same bytes, with their length.
  Exchange old = SendAndReadToEnd(port_, "GET /KQ_Counter/Default?WCI=VIEW HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.closed);
  size_t head_end = old.bytes.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = old.bytes.substr(0, head_end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(bytes.size()) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_TRUE(old.bytes.substr(head_end + 4) == bytes);
}

TEST_F(ServerTest, AFailureOfALongOutputSendsOnlyThe500) {
  // The page fails after far more than the threshold was made and kept
  // aside; the counter fails before the threshold.
  script_.view = [](FakeComponent& f) {
    for (int i = 0; i < 10000; ++i) f.Write(PageLine(i));
    throw Error(ErrorCode::kDatabase, "Recordset.MoveNext", "disk I/O error");
  };
  script_.start = [](FakeComponent& f) {
    f.Write(std::string(kStreamThreshold / 2, 'x'));
    throw Error(ErrorCode::kDatabase, "Recordset.MoveNext", "disk I/O error");
  };
  StartServer();
  for (const char* target : {"/KQ_Counter/Default?WCI=VIEW", "/KQ_Counter/Default"}) {
    HttpConnection c(port_);
    c.Send(RequestText("GET", target));
    auto failed = c.Read();
    ASSERT_TRUE(failed) << target;
    EXPECT_EQ(failed->status, 500) << target;
    EXPECT_EQ(failed->Header("Content-Length"), std::to_string(StatusReply(500).body.size()));
    EXPECT_EQ(failed->body, StatusReply(500).body) << target;
  }

  // Where no temporary file can be made, a long output fails the same way,
  // and a short one is not concerned.
  script_.view = [](FakeComponent& f) { f.Write(std::string(2 * kStreamThreshold, 'x')); };
  script_.start = [](FakeComponent& f) { f.Write("short"); };
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved = tmpdir ? tmpdir : "";
  ::setenv("TMPDIR", (root() / "no such folder").c_str(), 1);
  const auto page = Fetch(port_, "/KQ_Counter/Default?WCI=VIEW");
  const auto count = Fetch(port_, "/KQ_Counter/Default");
  tmpdir ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(count.body, "short");
}

// Whether the server closes or resets the connection within the timeout,
// reading `bytes` every `every` meanwhile (0: reading nothing).
bool GivenUpWhileReading(int fd, size_t bytes, std::chrono::milliseconds every,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buffer(bytes + 1);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return true;
    if (bytes > 0) ::recv(fd, buffer.data(), bytes, MSG_DONTWAIT);
    std::this_thread::sleep_for(every);
  }
  return false;
}

TEST_F(ServerTest, APageTooSlowlyTakenIsGivenUpAndPagesAtOnceAreBounded) {
  script_.view = [](FakeComponent& f) {
    const std::string piece(kStreamThreshold, 'x');
    for (int i = 0; i < 256; ++i) f.Write(piece);  // more than the socket buffers hold
  };
  StartServer([](ServeConfig& c) {
    c.threads = 1;
    c.max_pages = 2;
    c.page_send_timeout = 2s;
    c.page_min_rate = 4'000'000;
  });
  // One reads nothing; one reads steadily, with no pause near the timeout,
  // but at about 1 MB/s: a quarter of the least rate.
  const std::string request = RequestText("GET", "/KQ_Counter/Default?WCI=VIEW");
  const int stalled = Ask(port_, request, 4096);
  const int dribbling = Ask(port_, request, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(dribbling, 0);
  // Both places are taken while they are sent: a third page is refused, and
  // a count and a file are served meanwhile by the one server thread.
  std::this_thread::sleep_for(200ms);
  auto refused = Fetch(port_, "/KQ_Counter/Default?WCI=VIEW");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("Retry-After"), "1");
  EXPECT_EQ(Fetch(port_, "/KQ_Counter/Default").status, 200);
  EXPECT_EQ(Fetch(port_, "/style.css").body, "body{}");

  EXPECT_TRUE(GivenUpWhileReading(dribbling, 16 * 1024, 16ms, 15s));
  EXPECT_TRUE(GivenUpWhileReading(stalled, 0, 50ms, 5s));
  ::close(stalled);
  ::close(dribbling);
  // Their places are free again: a client that reads at its pace gets it all.
  std::this_thread::sleep_for(200ms);
  auto page = Fetch(port_, "/KQ_Counter/Default?WCI=VIEW");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.size(), 256 * kStreamThreshold);
}

TEST(Serve, RefusesUnusableSettings) {
  ServeConfig config;
  config.root = "/";
  config.listen = "localhost:80";
  EXPECT_THROW(Serve(config), Error);
  config.listen = "127.0.0.1:0";
  config.trusted_proxies = "10.0.0.0/40";
  EXPECT_THROW(Serve(config), Error);
}

}  // namespace
}  // namespace kq::net
