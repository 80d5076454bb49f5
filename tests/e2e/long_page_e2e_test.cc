// A long statistics page against the real binary: it goes out with memory
// that does not grow with it, reaches HTTP/1.0 clients whole, and clients
// that read it slowly hold up neither the counting nor the server's memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "host/ado/ado.h"
#include "host/ado/provider.h"
#include "host/ado/workspace.h"
#include "host/core/regional.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::e2e {
namespace {

constexpr int kVisitorRows = 20000;
constexpr char kVisitorCell[] = "<td width='34%' bgcolor='#ECECFF' align='center'>";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class LongPageEndToEnd : public E2eFixture {
 protected:
  // Visitor rows straight into the database of a stopped server, in one unit
  // of work through the data-access layer.
  void AddVisitorRows(int rows, Date day = Date::FromYmd(2026, 3, 5)) {
    const RegionalSettings regional = RegionalSettings::Create();
    ado::Provider provider(regional, std::make_shared<sqlcipher::SqlCipherEngine>());
    auto work = provider.BeginWork(ado::AccessMode::kWrite);
    {
      ado::Recordset rs(work);
      rs.Open("Select * From TEMP_TB Where IP = 'none'",
              "Driver={Microsoft Access Driver (*.mdb)}; DBQ=" + (site() / "KQ_Counter").string() +
                  "\\derediz.mdb;PWD=" + kPassword + ";");
      for (int i = 0; i < rows; ++i) {
        rs.AddNew();
        rs.SetField("IP", "10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 255) +
                              "." + std::to_string(i & 255));
        rs.SetField("VDATE", day);
        rs.SetField("VTIME", TimeOfDay::FromHms(i / 3600 % 24, i / 60 % 60, i % 60));
        rs.Update();
      }
      rs.Close();
    }
    work->Commit();
  }
};

TEST_F(LongPageEndToEnd, AStatisticsPageOfManyVisitorsGoesOutInFlatMemory) {
  Init();
  AddVisitorRows(kVisitorRows);
  // The sanitizer's quarantine keeps freed memory resident by design; with
  // it small, the peak shows what the server holds at once.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Serve({}, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"});
  const pid_t pid = server_->pid();

  // A first page opens the database and warms what stays (the pool, caches).
  const auto first = Get("/KQ_Counter/Default?WCI=VIEW");
  ASSERT_EQ(first.status, 200);

  // The peak from here on (writing 5 resets it to the current size) is what
  // the second page adds; where it cannot be reset, the rise of the peak.
  std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
  reset << "5" << std::flush;
  const long before_kb = StatusKb(pid, reset ? "VmRSS" : "VmHWM");
  const auto page = Get("/KQ_Counter/Default?WCI=VIEW");
  const long growth_kb = StatusKb(pid, "VmHWM") - before_kb;
  ASSERT_GT(before_kb, 0);
  std::cout << "page of " << page.body.size() << " bytes; peak memory growth " << growth_kb
            << " kB\n";

  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(page.Header("Transfer-Encoding"), "");
  const std::string text = FromGbk(page.body);
  EXPECT_EQ(Count(text, kVisitorCell), static_cast<size_t>(kVisitorRows));
  EXPECT_NE(text.find(std::string(kVisitorCell) + "10.0.78.31</td></tr>"), std::string::npos);
  EXPECT_TRUE(text.ends_with("</BODY></HTML>"));
  EXPECT_EQ(page.body, first.body);
  // Less than the page itself: the server never holds the page whole.
  EXPECT_LT(growth_kb * 1024, static_cast<long>(page.body.size()));

  // An HTTP/1.0 client gets the same page whole, with its length.
  testing::HttpConnection old(server_->port());
  old.Send("GET /KQ_Counter/Default?WCI=VIEW HTTP/1.0\r\n\r\n");
  const auto whole = old.Read(false, std::chrono::seconds(60));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(whole->Header("Transfer-Encoding"), "");
  EXPECT_TRUE(whole->body == page.body);
}

// The date of today in UTC, the server's time zone here.
Date TodayUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return Date::FromYmd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Clients that ask for the statistics page and then read it slowly: each
// with a small receive window, taking a few bytes at a time, from an address
// of its own. A reader whose request is refused, or whose connection the
// server closes, comes back a second later. Runs on one thread of its own.
class SlowReaders {
 public:
  struct Tally {
    int pages = 0;     // 200 heads received
    int refused = 0;   // 503 with Retry-After
    int given_up = 0;  // closed by the server before the page's end
    int other = 0;     // anything else (another status, no connection)
  };

  SlowReaders(uint16_t port, int count) : port_(port), readers_(count) {
    for (int i = 0; i < count; ++i) {
      readers_[i].source = "127.3." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      readers_[i].http10 = i % 2 == 1;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SlowReaders() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Tally tally() const { return tally_; }  // after Stop

 private:
  using Clock = std::chrono::steady_clock;
  struct Reader {
    std::string source;
    bool http10 = false;
    int fd = -1;
    Clock::time_point next_try;
    std::string head;
    bool head_done = false;
    size_t length = 0;  // the announced length, 0 when none
    size_t body = 0;    // body bytes read
  };

  void Run() {
    while (!stop_) {
      const auto now = Clock::now();
      for (Reader& r : readers_) {
        if (r.fd < 0) {
          if (now >= r.next_try) Connect(r);
        } else {
          ReadSome(r, now);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (Reader& r : readers_) {
      if (r.fd >= 0) ::close(r.fd);
    }
  }

  void Connect(Reader& r) {
    Reader fresh;
    fresh.source = r.source;
    fresh.http10 = r.http10;
    r = std::move(fresh);
    r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int window = 4096;
    ::setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, r.source.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = r.http10
                                    ? "GET /KQ_Counter/Default?WCI=VIEW HTTP/1.0\r\n\r\n"
                                    : testing::RequestText("GET", "/KQ_Counter/Default?WCI=VIEW");
    if (::bind(r.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(r.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        ::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      ++tally_.other;
      return Retry(r, Clock::now());
    }
    ::fcntl(r.fd, F_SETFL, ::fcntl(r.fd, F_GETFL) | O_NONBLOCK);
  }

  void ReadSome(Reader& r, Clock::time_point now) {
    // Once the page has begun, a close or reset by the server shows at once,
    // before the bytes still to read.
    pollfd p{r.fd, POLLIN | POLLRDHUP, 0};
    const bool closed =
        r.head_done && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
    char bytes[64];
    const ssize_t n = closed ? 0 : ::recv(r.fd, bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // the server closed the connection
      if (!r.head_done) {
        ++tally_.other;
      } else if (r.length == 0 || r.body < r.length) {
        ++tally_.given_up;
      }
      return Retry(r, now);
    }
    if (r.head_done) {
      r.body += static_cast<size_t>(n);
      return;
    }
    r.head.append(bytes, static_cast<size_t>(n));
    const size_t end = r.head.find("\r\n\r\n");
    if (end == std::string::npos) return;
    r.head_done = true;
    r.body = r.head.size() - end - 4;
    const std::string status = r.head.substr(9, 3);
    if (status == "200") {
      ++tally_.pages;
      if (const size_t at = r.head.find("Content-Length: "); at != std::string::npos) {
        r.length = std::stoul(r.head.substr(at + 16));
      }
    } else {
      ++(status == "503" && r.head.find("Retry-After: ") != std::string::npos ? tally_.refused
                                                                              : tally_.other);
      Retry(r, now);
    }
  }

  void Retry(Reader& r, Clock::time_point now) {
    ::close(r.fd);
    r.fd = -1;
    r.next_try = now + std::chrono::seconds(1);
  }

  uint16_t port_;
  std::vector<Reader> readers_;
  std::atomic<bool> stop_{false};
  Tally tally_;
  std::thread thread_;
};

TEST_F(LongPageEndToEnd, TheStatisticsAsJsonGoOutInFlatMemoryToo) {
  // Three times the page's rows: the JSON of a row is a third of its cells,
  // and the sanitizers' own growth stays below it.
  constexpr int kRows = 3 * kVisitorRows;
  Init();
  AddVisitorRows(kRows);
  const char* asan = std::getenv("ASAN_OPTIONS");
  Serve({}, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4"});
  const pid_t pid = server_->pid();
  ASSERT_EQ(Get("/KQ_Counter/Default.json?WCI=VIEW").status, 200);

  std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
  reset << "5" << std::flush;
  const long before_kb = StatusKb(pid, reset ? "VmRSS" : "VmHWM");
  const auto json = Get("/KQ_Counter/Default.json?WCI=VIEW");
  const long growth_kb = StatusKb(pid, "VmHWM") - before_kb;
  std::cout << "JSON of " << json.body.size() << " bytes; peak memory growth " << growth_kb
            << " kB\n";
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_LT(growth_kb * 1024, static_cast<long>(json.body.size()));

  // Whole, by a real parser.
  const auto file = base_ / "statistics.json";
  std::ofstream(file, std::ios::binary) << json.body;
  const auto parsed =
      testing::RunCommand({"/usr/bin/python3", "-c",
                           "import json,sys\n"
                           "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                           "print(len(d['visitors']), d['visitors'][-1]['address'], d['total'])",
                           file.string()});
  EXPECT_EQ(parsed.out, std::to_string(kRows) + " 10.0.234.95 0\n") << parsed.err;
}

TEST_F(LongPageEndToEnd, SlowReadersOfAPageHoldUpNeitherTheCountingNorTheServersMemory) {
  constexpr int kRows = 50000;
  constexpr int kReaders = 200;
  Init();
  AddVisitorRows(kRows, TodayUtc());
  const char* asan = std::getenv("ASAN_OPTIONS");
  Serve({}, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=4",
             "KQ_COUNTER_PAGE_SEND_TIMEOUT=2"});
  const pid_t pid = server_->pid();
  const auto first = Get("/KQ_Counter/Default?WCI=VIEW");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(Count(FromGbk(first.body), kVisitorCell), static_cast<size_t>(kRows));
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.4.0.1").status, 200);

  // Memory at rest, with the database open and one page made: what the
  // sanitizer and the warm caches take before any load. The peak is reset
  // here, and what the load adds is measured against it.
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5" << std::flush;
  const long rest_kb = StatusKb(pid, "VmRSS");
  ASSERT_GT(rest_kb, 0);

  SlowReaders readers(server_->port(), kReaders);
  // New visitors, one after another, each from an address of its own.
  std::vector<double> latencies_ms;
  int unanswered = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int i = 2; std::chrono::steady_clock::now() < end; ++i) {
    const std::string source =
        "127.4." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const auto started = std::chrono::steady_clock::now();
    std::optional<testing::HttpResponse> reply;
    try {
      testing::HttpConnection visitor(server_->port(), source);
      visitor.Send(testing::RequestText("GET", "/KQ_Counter/Default"));
      reply = visitor.Read(false, std::chrono::seconds(5));
    } catch (const std::exception&) {
    }
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count());
    if (!reply || reply->status != 200) ++unanswered;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long peak_kb = StatusKb(pid, "VmHWM");
  readers.Stop();
  const SlowReaders::Tally tally = readers.tally();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double p99 = latencies_ms[latencies_ms.size() * 99 / 100];
  std::cout << latencies_ms.size() << " new visitors, " << unanswered << " unanswered, p50 "
            << latencies_ms[latencies_ms.size() / 2] << " ms, p99 " << p99
            << " ms; readers: " << tally.pages << " pages begun, " << tally.refused << " refused, "
            << tally.given_up << " given up, " << tally.other << " other; memory at rest "
            << rest_kb / 1024 << " MB, peak " << peak_kb / 1024 << " MB\n";
  EXPECT_EQ(unanswered, 0);
  EXPECT_LT(p99, 1000.0);  // generous for a loaded machine; the figure is reported above
#if !defined(__SANITIZE_THREAD__)
  // The load adds less than 100 MB to what the server holds at rest (which,
  // under the address sanitizer, is mostly the sanitizer's own; the thread
  // sanitizer's shadow grows with the load, so it says nothing there).
  EXPECT_LT(peak_kb - rest_kb, 100 * 1024);
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak_kb, 100 * 1024);  // and all it holds, where no sanitizer adds to it
#endif
  EXPECT_GT(tally.pages, 0);
  EXPECT_GT(tally.refused, 0);   // more readers than pages may run at once
  EXPECT_GT(tally.given_up, 0);  // too slow: the server stopped sending
  EXPECT_EQ(tally.other, 0);

  // Once they are gone, the page is whole again, over HTTP/1.1 and HTTP/1.0.
  const auto page = Get("/KQ_Counter/Default?WCI=VIEW");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));
  testing::HttpConnection old(server_->port());
  old.Send("GET /KQ_Counter/Default?WCI=VIEW HTTP/1.0\r\n\r\n");
  const auto whole = old.Read(false, std::chrono::seconds(30));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_GE(Count(FromGbk(whole->body), kVisitorCell), static_cast<size_t>(kRows));
}

}  // namespace
}  // namespace kq::e2e
