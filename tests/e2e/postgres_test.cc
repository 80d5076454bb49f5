// Several servers on one PostgreSQL database (database_url): exact counts
// across them under load, a server killed and the database server
// restarted during the load, midnight with the servers' clocks apart, the
// copy from a database file, and the database password kept out of
// command lines and logs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "host/pg/pg_engine.h"
#include "support/pg_support.h"

namespace kq::e2e {
namespace {

using namespace std::chrono_literals;

// TODAY of a known visitor's answer, or -1 for any other.
long KnownToday(const testing::HttpResponse& r) {
  static const std::string label = Gbk("今日访问人数: ");
  if (r.status != 200 || r.body.find("<a target=_blank href=KQ_Counter/") == std::string::npos) {
    return -1;
  }
  return NumberAfter(r.body, label);
}

bool KnownAnswer(const testing::HttpResponse& r) {
  return r.status == 200 && r.body.find("<a target=_blank href=KQ_Counter/") != std::string::npos;
}

const char* FakeTimeLibrary() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return nullptr;
}

class PostgresTest : public E2eFixture {
 protected:
  void SetUp() override {
    KQ_REQUIRE_POSTGRES(url);
    database_ = std::make_unique<testing::PgTestDatabase>(*url);
    UseDatabase(database_->url());
  }
  void UseDatabase(const std::string& url) {
    url_ = url;
    env_.push_back("KQ_COUNTER_DATABASE_URL=" + url);
  }

  // A server of the site; `extra_env` as for Serve.
  testing::ServerProcess& Start(const std::vector<std::string>& extra_env = {},
                                const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {
        KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2"};
    args.insert(args.end(), flags.begin(), flags.end());
    servers_.push_back(std::make_unique<testing::ServerProcess>(args, Env(extra_env)));
    return *servers_.back();
  }

  std::string Schema() const { return pg::SchemaName("."); }
  std::string Sql(const std::string& query) const { return testing::QueryValue(url_, query); }
  long Total() const { return std::stol(Sql("SELECT total FROM " + Schema() + ".page_tb")); }
  long Rows() const { return std::stol(Sql("SELECT count(*) FROM " + Schema() + ".temp_tb")); }
  long DistinctRows() const {
    return std::stol(Sql("SELECT count(DISTINCT ip) FROM " + Schema() + ".temp_tb"));
  }
  bool Stored(const std::string& ip) const {
    return Sql("SELECT count(*) FROM " + Schema() + ".temp_tb WHERE ip = '" + ip + "'") == "1";
  }
  // Every visitor of `counted` has its row (one query for all).
  void ExpectStored(const std::vector<std::pair<int, long>>& counted) const {
    std::string rows(1, ',');
    rows.append(Sql("SELECT string_agg(ip, ',') FROM " + Schema() + ".temp_tb")).append(1, ',');
    for (const auto& [i, total] : counted) {
      std::string row(1, ',');
      row.append(VisitorAddress(i)).append(1, ',');
      EXPECT_NE(rows.find(row), std::string::npos) << VisitorAddress(i);
    }
  }

  // One visit, tried again after a 503 (or a refused connection, on the
  // server `fallback` gives) until `deadline`; the answer, or status 0.
  testing::HttpResponse Visit(int n, uint16_t port, std::chrono::steady_clock::time_point deadline,
                              const std::function<uint16_t()>& fallback = nullptr,
                              std::atomic<int>* busy = nullptr) {
    for (;;) {
      try {
        auto r = testing::Fetch(port, "/KQ_Counter/Default", VisitorAddress(n));
        if (r.status != 503) return r;
        EXPECT_EQ(r.Header("Retry-After"), "1");
        if (busy) ++*busy;
      } catch (const std::exception&) {
        if (fallback) port = fallback();
      }
      if (std::chrono::steady_clock::now() > deadline) return {};
      std::this_thread::sleep_for(20ms);
    }
  }

  std::unique_ptr<testing::PgTestDatabase> database_;
  std::string url_;
  std::vector<std::unique_ptr<testing::ServerProcess>> servers_;
};

TEST_F(PostgresTest, TwoServersCountEveryNewVisitorOnceBetweenThem) {
  Init();
  auto& a = Start();
  auto& b = Start();
  constexpr int kVisitors = 10000;
  std::vector<long> totals(kVisitors, -1);
  std::atomic<int> next{0};
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  std::vector<std::thread> workers;
  for (int t = 0; t < 64; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kVisitors;) {
        totals[static_cast<size_t>(i)] =
            CountedTotal(Visit(i, i % 2 ? a.port() : b.port(), deadline));
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<long> seen;
  for (long total : totals) {
    ASSERT_GT(total, 0) << "a visitor was not counted";
    EXPECT_TRUE(seen.insert(total).second) << "the total " << total << " was given twice";
  }
  EXPECT_EQ(*seen.rbegin(), kVisitors);
  EXPECT_EQ(Total(), kVisitors);
  EXPECT_EQ(Rows(), kVisitors);
  EXPECT_EQ(DistinctRows(), kVisitors);
  // Each known to both servers now, counted by neither.
  for (int i : {0, 1, 4999, 9999}) {
    EXPECT_TRUE(KnownAnswer(testing::Fetch(a.port(), "/KQ_Counter/Default", VisitorAddress(i))));
    EXPECT_TRUE(KnownAnswer(testing::Fetch(b.port(), "/KQ_Counter/Default", VisitorAddress(i))));
  }
  EXPECT_EQ(Total(), kVisitors);
}

// A caller this server does not remember is looked up by the handlers,
// once they hold the counter's lock, and by no read before: while another
// session holds the lock and the visitor table, nothing of the counter's
// waits for the table, only for the lock.
TEST_F(PostgresTest, ACallerNotRememberedIsLookedUpOnlyUnderTheLock) {
  Init();
  testing::ServerProcess& server = Start();
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(url_.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(holder.get(), sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(exec("BEGIN; SELECT pg_advisory_xact_lock(('x' || substr(encode(sha256(convert_to('" +
                   Schema() + "', 'UTF8')), 'hex'), 1, 15))::bit(60)::bigint); LOCK TABLE " +
                   Schema() + ".temp_tb IN ACCESS EXCLUSIVE MODE"));
  testing::HttpResponse answer;
  std::thread visit(
      [&] { answer = testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(1)); });
  auto waiting = [&](const std::string& like) {
    return Sql(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock' AND query LIKE '" +
        like + "'");
  };
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (waiting("%pg_advisory_xact_lock%") == "0" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string table_waits = waiting("%temp_tb%");
  EXPECT_TRUE(exec("ROLLBACK"));
  visit.join();
  EXPECT_EQ(table_waits, "0") << "the caller's rows were read before the handlers had the lock";
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(Stored(VisitorAddress(1)));
}

TEST_F(PostgresTest, AServerKilledDuringTheLoadLosesNoAcknowledgedVisit) {
  Init();
  auto& a = Start();
  auto& b = Start();
  constexpr int kVisitors = 3000;
  std::vector<char> acknowledged(kVisitors, 0);
  std::atomic<int> next{0}, done{0};
  std::atomic<bool> b_alive{true};
  const uint16_t a_port = a.port(), b_port = b.port();
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  std::vector<std::thread> workers;
  for (int t = 0; t < 32; ++t) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kVisitors;) {
        const uint16_t port = i % 2 && b_alive ? b_port : a_port;
        const auto r = Visit(i, port, deadline, [&] { return a_port; });
        // Known: counted by the server killed before it could answer.
        acknowledged[static_cast<size_t>(i)] = CountedTotal(r) > 0 || KnownAnswer(r);
        ++done;
      }
    });
  }
  while (done < kVisitors / 3) std::this_thread::sleep_for(5ms);
  ::kill(b.pid(), SIGKILL);
  b_alive = false;
  for (auto& w : workers) w.join();
  for (int i = 0; i < kVisitors; ++i) {
    // Every visitor was answered by one server or the other in the end.
    ASSERT_TRUE(acknowledged[static_cast<size_t>(i)]) << VisitorAddress(i);
  }
  EXPECT_EQ(Rows(), kVisitors);
  EXPECT_EQ(DistinctRows(), kVisitors);
  EXPECT_EQ(Total(), kVisitors);
}

TEST_F(PostgresTest, TheDatabaseServerRestartedDuringTheLoadGives503AndCountingResumes) {
  testing::PgCluster cluster;
  if (!cluster.ok()) GTEST_SKIP() << "PostgreSQL is not installed (scripts/pg-cluster.sh)";
  env_.pop_back();
  UseDatabase(cluster.url());
  Init();
  auto& server = Start({"KQ_COUNTER_BUSY_TIMEOUT_MS=1000"});
  std::mutex mutex;
  std::vector<std::pair<int, long>> counted;  // visitor, total
  std::atomic<int> next{0}, busy{0}, after_restart{0};
  std::atomic<bool> restarted{false}, stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      while (!stop) {
        const int i = next++;
        // No retry: each visitor is asked once, a 503 is an answer.
        testing::HttpResponse r;
        try {
          r = testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(i));
        } catch (const std::exception&) {
          continue;
        }
        if (r.status == 503) {
          EXPECT_EQ(r.Header("Retry-After"), "1");
          ++busy;
          continue;
        }
        const long total = CountedTotal(r);
        EXPECT_GT(total, 0) << r.status << " " << r.body;
        if (total > 0) {
          std::lock_guard lock(mutex);
          counted.emplace_back(i, total);
          if (restarted) ++after_restart;
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  cluster.Stop();
  std::this_thread::sleep_for(2s);
  const int busy_during = busy;
  cluster.Start();
  restarted = true;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (after_restart < 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_GT(busy_during, 0) << "no 503 while the database server was down";
  EXPECT_GE(after_restart, 200) << "counting did not resume";
  // Nothing acknowledged lost, nothing doubled.
  for (const auto& [i, total] : counted)
    EXPECT_TRUE(Stored(VisitorAddress(i))) << VisitorAddress(i);
  EXPECT_EQ(Rows(), DistinctRows());
  EXPECT_EQ(Total(), Rows());
  std::set<long> totals;
  for (const auto& [i, total] : counted) EXPECT_TRUE(totals.insert(total).second) << total;
  EXPECT_NE(server.Stderr().find("503"), std::string::npos);
  if (HasFailure()) {
    for (const auto& line : server.StderrLines("error")) ADD_FAILURE() << line;
  }
}

// One of three servers frozen (SIGSTOP) while it holds the counter's lock:
// the database server ends its session within database_session_timeout_ms,
// and the other two count again well before the frozen one wakes, which
// answers 503 (never 500) for the counts of its lost session. Nothing
// acknowledged is lost or doubled.
TEST_F(PostgresTest, AServerFrozenWhileItHoldsTheLockStopsTheOthersForSecondsOnly) {
  Init();
  auto& a = Start();
  auto& b = Start();
  auto& frozen = Start();
  std::mutex mutex;
  std::vector<std::pair<int, long>> counted;  // visitor, total
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};  // answers of 500
  auto visit = [&](int i, uint16_t port) {
    testing::HttpResponse r;
    try {
      r = testing::Fetch(port, "/KQ_Counter/Default", VisitorAddress(i));
    } catch (const std::exception&) {
      return r;  // the frozen server's requests time out
    }
    if (r.status == 500) ++failed;
    if (const long total = CountedTotal(r); total > 0) {
      std::lock_guard lock(mutex);
      counted.emplace_back(i, total);
    }
    return r;
  };
  std::vector<std::thread> load;
  for (int t = 0; t < 8; ++t) {
    load.emplace_back([&] {
      while (!stop) visit(next++, frozen.port());
    });
  }
  // Frozen at a moment its session holds the lock (no other server counts).
  const std::string held =
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())";
  bool holds = false;
  for (int attempt = 0; attempt < 200 && !holds; ++attempt) {
    std::this_thread::sleep_for(20ms);
    ::kill(frozen.pid(), SIGSTOP);
    std::this_thread::sleep_for(50ms);
    holds = Sql(held) == "1";
    if (!holds) ::kill(frozen.pid(), SIGCONT);
  }
  ASSERT_TRUE(holds) << "the server was never frozen holding the lock";
  const auto frozen_at = std::chrono::steady_clock::now();
  // A new visitor on each healthy server, asked again after each 503.
  std::vector<double> waited;
  for (auto* server : {&a, &b}) {
    const int i = next++;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (CountedTotal(visit(i, server->port())) <= 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    waited.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen_at).count());
  }
  ::kill(frozen.pid(), SIGCONT);
  stop = true;
  for (auto& t : load) t.join();
  for (double seconds : waited) {
    std::cout << "counted again " << seconds << " s after the freeze\n";
    EXPECT_LT(seconds, 10) << "the frozen server's lock stopped the others";
  }
  // The frozen server counts again too (its session lost: 503 meanwhile);
  // nothing acknowledged lost or doubled.
  EXPECT_GT(CountedTotal(visit(next++, frozen.port())), 0);
  EXPECT_EQ(failed.load(), 0) << "answers of 500";
  ExpectStored(counted);
  EXPECT_EQ(Rows(), DistinctRows());
  EXPECT_EQ(Total(), Rows());
  std::set<long> totals;
  for (const auto& [i, total] : counted) EXPECT_TRUE(totals.insert(total).second) << total;
}

// The error log, a file: the database server's notices come as warning
// lines of it (not raw on standard error), and a count that waits past the
// busy timeout for another server's lock names the counter on the database
// server, not a database file that does not exist.
TEST_F(PostgresTest, NoticesAndBusyCountsAreLoggedInTheErrorLogByTheirNames) {
  Init();
  testing::RunSql(url_, "CREATE FUNCTION " + Schema() +
                            ".noisy() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE NOTICE "
                            "'a visitor from %', NEW.ip; RETURN NEW; END $$; CREATE TRIGGER "
                            "noisy BEFORE INSERT ON " +
                            Schema() + ".temp_tb FOR EACH ROW EXECUTE FUNCTION " + Schema() +
                            ".noisy()");
  const std::string errors = (site().parent_path() / "errors.log").string();
  auto& server = Start({"KQ_COUNTER_ERROR_LOG=" + errors, "KQ_COUNTER_BUSY_TIMEOUT_MS=300"});
  ASSERT_GT(CountedTotal(testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(0))),
            0);
  {
    // The counter's lock, held as another server's count would.
    PGconn* holder = PQconnectdb(url_.c_str());
    PGresult* r = PQexec(holder, ("SELECT pg_advisory_lock(('x' || substr(encode(sha256("
                                  "convert_to('" +
                                  Schema() + "', 'UTF8')), 'hex'), 1, 15))::bit(60)::bigint)")
                                     .c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(holder);
    PQclear(r);
    std::vector<std::thread> visits;
    for (int i = 1; i <= 8; ++i) {
      visits.emplace_back([&, i] {
        EXPECT_EQ(testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(i)).status,
                  503);
      });
    }
    for (auto& t : visits) t.join();
    PQfinish(holder);
  }
  server.Stop();
  std::ifstream in(errors);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto has = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  EXPECT_EQ(has("warning PostgreSQL: NOTICE:  a visitor from " + VisitorAddress(0)), 1);
  EXPECT_GT(has("stayed locked"), 0);
  EXPECT_EQ(has("stayed locked"), has("counter of the folder . (schema " + Schema() +
                                      ") on the database server stayed locked"));
  EXPECT_EQ(has("derediz.mdb"), 0);
  EXPECT_EQ(server.Stderr().find("a visitor from"), std::string::npos) << server.Stderr();
}

// A TCP link to the test's database server (its unix socket) that can be
// cut: while cut, it forwards nothing either way and new connections get
// nothing, as across a network that stopped delivering, or to a database
// server that froze: the kernels on both sides still acknowledge what is
// sent, so only the counter's own deadlines end its waits.
class CuttableLink {
 public:
  explicit CuttableLink(std::string socket_file) : socket_file_(std::move(socket_file)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the link cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CuttableLink() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  void Cut(bool cut) { cut_ = cut; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      threads_.emplace_back([this, client] { Forward(client); });
    }
  }
  void Forward(int client) {
    while (cut_ && !stop_) std::this_thread::sleep_for(10ms);  // a connection made while cut
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_file_.c_str());
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      char buffer[65536];
      while (!stop_) {
        if (cut_) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) continue;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
          if (p[i].revents == 0) continue;
          const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
          open = n > 0 && ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
        if (!open) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string socket_file_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> cut_{false}, stop_{false};
  std::thread acceptor_;
  std::list<std::thread> threads_;  // of the acceptor, until it has ended
};

// The link to the database server cut for a few seconds, then mended: the
// server goes on serving its static files at their speed, every counter
// request is answered 503 with Retry-After within the bound of a wait for
// the database server (busy_timeout_ms + database_session_timeout_ms), and
// counting resumes soon after the link is back. Nothing acknowledged is
// lost or doubled.
TEST_F(PostgresTest, ACutLinkToTheDatabaseServerStopsOnlyTheCountsAndForSecondsOnly) {
  Init();
  // url_: "postgresql://kq@/NAME?host=DIR"; the server goes through the link.
  const auto at = url_.find("@/"), query = url_.find("?host=");
  ASSERT_TRUE(at != std::string::npos && query != std::string::npos) << url_;
  CuttableLink link(url_.substr(query + 6) + "/.s.PGSQL.5432");
  WriteFile("style.css", "body { color: black }\n");
  auto& server =
      Start({"KQ_COUNTER_DATABASE_URL=postgresql://kq@127.0.0.1:" + std::to_string(link.port()) +
                 url_.substr(at + 1, query - at - 1),
             "KQ_COUNTER_BUSY_TIMEOUT_MS=1000", "KQ_COUNTER_DATABASE_SESSION_TIMEOUT_MS=1000"});
  std::mutex mutex;
  std::vector<std::pair<int, long>> counted;  // visitor, total
  auto visit = [&](int i) {
    testing::HttpResponse r;
    try {
      r = testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(i));
    } catch (const std::exception& e) {
      r.status = 0;  // no answer within the client's 10 s, or the connection failed
      r.body = e.what();
    }
    if (const long total = CountedTotal(r); total > 0) {
      std::lock_guard lock(mutex);
      counted.emplace_back(i, total);
    }
    return r;
  };
  for (int i = 0; i < 8; ++i) ASSERT_GT(CountedTotal(visit(i)), 0);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(KnownAnswer(visit(i)));
  const auto seconds_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  link.Cut(true);
  const auto cut_at = std::chrono::steady_clock::now();
  std::atomic<bool> cut{true};
  std::atomic<int> next{100};
  double slowest_file = 0, slowest_count = 0;
  std::map<int, int> statuses;  // of the counter requests during the cut
  std::string unanswered;       // when each began after the cut, how long it took, why
  std::vector<std::thread> clients;
  clients.emplace_back([&] {
    while (cut) {
      const auto start = std::chrono::steady_clock::now();
      int status = 0;
      try {
        status = testing::Fetch(server.port(), "/style.css").status;
      } catch (const std::exception&) {
      }
      EXPECT_EQ(status, 200);
      const double took = seconds_since(start);
      std::lock_guard lock(mutex);
      slowest_file = std::max(slowest_file, took);
    }
  });
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      while (cut) {
        const auto start = std::chrono::steady_clock::now();
        // New visitors, and visitors known before the cut.
        const int visitor = t % 2 ? next++ : t;
        const auto r = visit(visitor);
        const double took = seconds_since(start);
        std::lock_guard lock(mutex);
        // A count sent just before the cut may still make it.
        if (seconds_since(cut_at) > 0.5 + took) {
          ++statuses[r.status];
          slowest_count = std::max(slowest_count, took);
          if (r.status == 0) {
            unanswered += std::string("\n  visitor ")
                              .append(std::to_string(visitor))
                              .append(" began ")
                              .append(std::to_string(seconds_since(cut_at) - took))
                              .append(" s after the cut, took ")
                              .append(std::to_string(took))
                              .append(" s: ")
                              .append(r.body);
          }
          if (r.status == 503) {
            EXPECT_EQ(r.Header("Retry-After"), "1");
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(6s);
  link.Cut(false);
  const auto mended_at = std::chrono::steady_clock::now();
  cut = false;
  for (auto& t : clients) t.join();
  int i = next++;
  while (CountedTotal(visit(i)) <= 0 && seconds_since(mended_at) < 30) {
    std::this_thread::sleep_for(20ms);
  }
  const double resumed = seconds_since(mended_at);

  std::cout << "during the cut: slowest file " << slowest_file << " s, slowest count "
            << slowest_count << " s, statuses";
  for (const auto& [status, n] : statuses) std::cout << " " << status << " x" << n;
  std::cout << "; counting resumed " << resumed << " s after the link came back\n";
  EXPECT_LT(slowest_file, 1.0);
  EXPECT_LT(slowest_count, 5.0);
  EXPECT_EQ(statuses[0], 0) << "counter requests without an answer:" << unanswered << "\n"
                            << server.Stderr();
  EXPECT_GT(statuses[503], 0);
  EXPECT_EQ(statuses[500], 0);
  EXPECT_LT(resumed, 5.0);
  // The counter's own bound ended the waits (TCP saw nothing wrong).
  EXPECT_NE(server.Stderr().find("no answer from the PostgreSQL server within 2000 ms"),
            std::string::npos)
      << server.Stderr();
  ExpectStored(counted);
  EXPECT_EQ(Rows(), DistinctRows());
  EXPECT_EQ(Total(), Rows());
  std::set<long> totals;
  for (const auto& [visitor, total] : counted) EXPECT_TRUE(totals.insert(total).second) << total;
}

TEST_F(PostgresTest, AcrossMidnightWithOneServer30SecondsBehindEachAddressCountsOncePerDay) {
  const char* faketime = FakeTimeLibrary();
  if (faketime == nullptr) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  // A time zone whose midnight comes 20 to 80 seconds from now, by the
  // database server's clock.
  const std::time_t now = std::time(nullptr);
  const long utc = static_cast<long>(now % 86400);
  long minutes = ((86400 - 20 - utc) % 86400 + 86400) % 86400 / 60;
  if (minutes > 720) minutes -= 1440;
  char zone[16];
  // POSIX offsets count west of UTC: local = UTC + minutes.
  std::snprintf(zone, sizeof zone, "%c%ld:%02ld", minutes >= 0 ? '-' : '+', std::labs(minutes) / 60,
                std::labs(minutes) % 60);
  const long midnight_in = (86400 - ((utc + minutes * 60) % 86400 + 86400) % 86400) % 86400;
  ASSERT_GE(midnight_in, 20);
  ASSERT_LE(midnight_in, 80);
  // The servers' own clocks in the same zone (TZ, in glibc's POSIX form), so
  // that the one behind reads the day before on its own clock for 30 s.
  const std::string tz = std::string("KQ_COUNTER_TIME_ZONE=") + zone;
  const std::string own = std::string("TZ=KQT") + zone;
  Init();
  auto& on_time = Start({tz, own});
  auto& behind = Start({tz, own, std::string("LD_PRELOAD=") + faketime, "FAKETIME=-30s",
                        "ASAN_OPTIONS=verify_asan_link_order=0"});
  const auto midnight = std::chrono::steady_clock::now() + std::chrono::seconds(midnight_in);
  constexpr int kAddresses = 40;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  // The day before: counted by one server, known to the other.
  for (int i = 0; i < kAddresses; ++i) {
    auto& first = i % 2 ? on_time : behind;
    auto& second = i % 2 ? behind : on_time;
    EXPECT_GT(CountedTotal(Visit(i, first.port(), deadline)), 0) << i;
    EXPECT_TRUE(KnownAnswer(Visit(i, second.port(), deadline))) << i;
  }
  ASSERT_LT(std::chrono::steady_clock::now(), midnight - 2s) << "the day before took too long";
  std::this_thread::sleep_for(midnight - std::chrono::steady_clock::now() + 2s);
  // The new day, while the server behind still reads the day before on its
  // own clock: each address counted once again by its first visit, at the
  // server that counted (and remembers) it the day before; the first
  // visitor of the day comes to the server behind.
  for (int i = 0; i < kAddresses; ++i) {
    auto& first = i % 2 ? on_time : behind;
    auto& second = i % 2 ? behind : on_time;
    EXPECT_GT(CountedTotal(Visit(i, first.port(), deadline)), 0) << i;
    EXPECT_TRUE(KnownAnswer(Visit(i, second.port(), deadline))) << i;
  }
  EXPECT_EQ(Total(), 2 * kAddresses);
  EXPECT_EQ(Sql("SELECT today FROM " + Schema() + ".page_tb"), std::to_string(kAddresses));
  EXPECT_EQ(Rows(), kAddresses);
  EXPECT_EQ(Sql("SELECT count(DISTINCT vdate) FROM " + Schema() + ".temp_tb"), "1");
}

// The database server's clock is the clock, read by each server in its
// time_zone: one reads it just after midnight, another 2 minutes behind, on
// the day before, as after a step back of the server's clock. A step that
// short keeps the day, whichever server meets it; one of 30 minutes begins
// the day before anew, as a clock set back always did.
TEST_F(PostgresTest, TheDatabaseServersClockSteppedBackAcrossMidnightByLittleKeepsTheDay) {
  // Local = UTC + minutes: 5 to 65 seconds past midnight now.
  const long utc = static_cast<long>(std::time(nullptr) % 86400);
  long minutes = ((86400 + 5 - utc) % 86400 + 59) / 60 % 1440;
  if (minutes > 720) minutes -= 1440;
  // POSIX offsets count west of UTC; the servers' own clocks in that zone too.
  const auto zone = [](long m) {
    char text[16];
    std::snprintf(text, sizeof text, "%c%ld:%02ld", m >= 0 ? '-' : '+', std::labs(m) / 60,
                  std::labs(m) % 60);
    return std::vector<std::string>{std::string("KQ_COUNTER_TIME_ZONE=") + text,
                                    std::string("TZ=KQT") + text};
  };
  Init();
  auto& on_time = Start(zone(minutes));
  auto& behind = Start(zone(minutes - 2));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::string today_label = Gbk("今日访问人数: ");

  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountedTotal(Visit(i, on_time.port(), deadline)), i + 1);
  const auto d = Visit(3, behind.port(), deadline);
  EXPECT_EQ(CountedTotal(d), 4);
  EXPECT_EQ(NumberAfter(d.body, today_label), 4);
  for (auto* server : {&on_time, &behind}) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(KnownToday(Visit(i, server->port(), deadline)), 4) << i;
  }
  EXPECT_EQ(Total(), 4);
  EXPECT_EQ(Rows(), 4);
  EXPECT_EQ(Sql("SELECT count(DISTINCT vdate) FROM " + Schema() + ".temp_tb"), "1");
  EXPECT_EQ(behind.StderrLines("is earlier than the last counted day").size(), 0u);
  EXPECT_EQ(behind.StderrLines("before the last counted moment").size(), 1u);

  auto& far_behind = Start(zone(minutes - 30));
  const auto e = Visit(4, far_behind.port(), deadline);
  EXPECT_EQ(CountedTotal(e), 5);
  EXPECT_EQ(NumberAfter(e.body, today_label), 1);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(far_behind.StderrLines("is earlier than the last counted day").size(), 1u);
}

TEST_F(PostgresTest, TheCopyOfADatabaseFileGivesTheSameStatisticsPage) {
  const std::vector<std::string> files = {"KQ_COUNTER_DATABASE_URL="};
  auto result = Command({"init", site().string()}, files);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  Serve({}, files);
  for (int i = 0; i < 5; ++i)
    EXPECT_GT(CountedTotal(Get("/KQ_Counter/Default", VisitorAddress(i))), 0);
  const std::string before = Get("/KQ_Counter/Default?WCI=VIEW").body;
  StopServer();

  result = Command({"copy-to-postgres", site().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find(Schema()), std::string::npos) << result.out;
  // A target with rows is refused, and keeps them.
  result = Command({"copy-to-postgres", site().string()});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("has rows already"), std::string::npos) << result.err;
  EXPECT_EQ(Total(), 5);

  Serve();
  EXPECT_EQ(Get("/KQ_Counter/Default?WCI=VIEW").body, before);
  EXPECT_TRUE(KnownAnswer(Get("/KQ_Counter/Default", VisitorAddress(0))));
  EXPECT_GT(CountedTotal(Get("/KQ_Counter/Default", VisitorAddress(5))), 5);
  // init refuses a schema that exists.
  result = Command({"init", site().string()});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("exists already"), std::string::npos) << result.err;
}

TEST_F(PostgresTest, TheDatabasePasswordNeverShowsOnACommandLineOrInALog) {
  // The test cluster's role that logs in only with its password.
  const std::string url = database_->url();
  const auto host = url.find("host=");
  ASSERT_NE(host, std::string::npos);
  const std::string socket_dir = url.substr(host + 5);
  const std::string cluster = socket_dir.substr(0, socket_dir.rfind("/socket"));
  std::ifstream in(cluster + "/secret");
  std::string secret;
  std::getline(in, secret);
  ASSERT_FALSE(secret.empty());
  const std::string with_password =
      "postgresql://kq_secret:" + secret + "@" + url.substr(url.find("@") + 1);
  const std::string without_password = "postgresql://kq_secret@" + url.substr(url.find("@") + 1);
  const auto no_secret = [&](const std::string& text, const char* where) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "the password shows in " << where;
  };

  // Never a flag: refused, without echoing it.
  auto result = Command({"serve", site().string(), "--database-url", with_password});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("not taken on the command line"), std::string::npos) << result.err;
  no_secret(result.err, "the refusal of the flag");

  // In the URI from the environment, and through PGPASSWORD.
  result = Command({"init", site().string()}, {"KQ_COUNTER_DATABASE_URL=" + with_password});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  no_secret(result.out + result.err, "init's output");
  for (const auto& env : std::vector<std::vector<std::string>>{
           {"KQ_COUNTER_DATABASE_URL=" + with_password},
           {"KQ_COUNTER_DATABASE_URL=" + without_password, "PGPASSWORD=" + secret}}) {
    auto& server = Start(env);
    EXPECT_GT(CountedTotal(testing::Fetch(server.port(), "/KQ_Counter/Default",
                                          VisitorAddress(servers_.size()))),
              0);
    no_secret(testing::ReadText("/proc/" + std::to_string(server.pid()) + "/cmdline"),
              "the command line");
    server.Stop();
    no_secret(server.Stderr(), "the server's log");
  }
  // A wrong password: refused at start, the message without the URI's password.
  result = Command({"serve", site().string(), "--listen", "127.0.0.1:0"},
                   {"KQ_COUNTER_DATABASE_URL=postgresql://kq_secret:not-the-password@" +
                    url.substr(url.find("@") + 1)});
  EXPECT_NE(result.exit_code, 0);
  no_secret(result.err, "the refusal of a wrong password");
}

// Known visitors on the worker's reader: a server with one worker thread, so
// that every request in flight shares that worker's one reader.
class KnownVisitorReadsTest : public PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    if (IsSkipped()) return;
    Init();
  }
  testing::ServerProcess& StartOne(const std::vector<std::string>& extra_env = {}) {
    return Start(extra_env, {"--threads", "1"});
  }
  // Counts the visitor (the handlers), then has it known.
  void Counted(const testing::ServerProcess& server, const std::string& address) {
    ASSERT_GT(CountedTotal(testing::Fetch(server.port(), "/KQ_Counter/Default", address)), 0);
    ASSERT_TRUE(KnownAnswer(testing::Fetch(server.port(), "/KQ_Counter/Default", address)));
  }
  // An open libpq connection on the test's database.
  struct Session {
    explicit Session(const std::string& url) : conn(PQconnectdb(url.c_str())) {}
    ~Session() { PQfinish(conn); }
    bool Run(const std::string& sql) const {
      PGresult* r = PQexec(conn, sql.c_str());
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      return ok;
    }
    PGconn* conn;
  };
  // How many of the server's connections last ran the page row read on a
  // reader (the read that ends in ORDER BY kq_rowid LIMIT 1).
  std::string ReaderBackends() {
    return Sql(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kq-counter' "
        "AND datname = current_database() AND query LIKE '%ORDER BY kq_rowid LIMIT 1'");
  }
};

// The answer is the handlers' known-visitor answer byte for byte, with the
// same headers, a new session's cookie among them; it came from the reader.
TEST_F(KnownVisitorReadsTest, AKnownVisitorGetsTheSameBytesFromTheReader) {
  auto& server = StartOne();
  const auto counted = testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(0));
  ASSERT_EQ(CountedTotal(counted), 1);
  // The worker opens its reader in the background; until it is open a
  // known visitor is answered from a pooled connection, with the same bytes.
  int asked = 0;
  EXPECT_TRUE(testing::Eventually([&] {
    const auto known = testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(0));
    EXPECT_EQ(known.status, 200);
    EXPECT_EQ(known.body, Snippet(true, 1, 1));
    for (const char* name : {"Content-Type", "Cache-Control"}) {
      EXPECT_EQ(known.Header(name), counted.Header(name)) << name;
    }
    EXPECT_EQ(known.Header("Content-Length"), std::to_string(known.body.size()));
    EXPECT_EQ(known.HeaderCount("Set-Cookie"), 1u) << known.head;
    return ++asked >= 3 && ReaderBackends() == "1";
  })) << ReaderBackends()
      << " reader backends after " << asked << " requests";
}

// A counted page's include for a known visitor is answered from the reader
// too, on the worker, with the bytes the counter URL gives.
TEST_F(KnownVisitorReadsTest, AKnownVisitorOfACountedPageIsAnsweredFromTheReader) {
  auto& server = StartOne();
  ASSERT_EQ(CountedTotal(testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(0))),
            1);
  WriteFile("counted.html", "<p><!--#include virtual=\"KQ_Counter/Default\" --></p>");
  int asked = 0;
  EXPECT_TRUE(testing::Eventually([&] {
    const auto page = testing::Fetch(server.port(), "/counted.html", VisitorAddress(0));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>" + Snippet(true, 1, 1) + "</p>");
    return ++asked >= 3 && ReaderBackends() == "1";
  })) << ReaderBackends()
      << " reader backends after " << asked << " requests";
}

// Many requests in flight on the one worker while another connection
// commits: each answer shows every commit acknowledged before its request
// was sent.
TEST_F(KnownVisitorReadsTest, EveryCommitBeforeARequestIsSeenWithManyInFlight) {
  auto& server = StartOne();
  Counted(server, VisitorAddress(0));
  constexpr int kClients = 24, kCommits = 300;
  std::atomic<int> committed{0}, stale{0}, other{0}, answered{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      testing::HttpConnection connection(server.port(), VisitorAddress(0));
      while (!done) {
        const int before = committed;
        connection.Send(testing::RequestText("GET", "/KQ_Counter/Default"));
        const auto r = connection.Read();
        const long today = r ? KnownToday(*r) : -1;
        if (today < 0) {
          ++other;
          return;
        }
        ++answered;
        if (today < 1 + before) ++stale;
      }
    });
  }
  Session writer(url_);
  for (int i = 1; i <= kCommits; ++i) {
    ASSERT_TRUE(
        writer.Run("UPDATE " + Schema() + ".page_tb SET today = today + 1, total = total + 1"));
    committed = i;
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(stale, 0) << "of " << answered << " answers";
  EXPECT_EQ(other, 0);
  EXPECT_GT(answered, kCommits);
  EXPECT_EQ(testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(0)).body,
            Snippet(true, 1 + kCommits, 1 + kCommits));
}

// The database server stopped under known visitors: every request gets an
// answer, 503 with Retry-After while it is down; after it is back the
// visitors are known again, without a restart of the counter.
TEST_F(KnownVisitorReadsTest, TheDatabaseServerStoppedUnderReadsGives503AndTheAnswersComeBack) {
  testing::PgCluster cluster;
  if (!cluster.ok()) GTEST_SKIP() << "PostgreSQL is not installed (scripts/pg-cluster.sh)";
  env_.pop_back();
  UseDatabase(cluster.url());
  Init();
  auto& server = StartOne({"KQ_COUNTER_BUSY_TIMEOUT_MS=1000"});
  Counted(server, VisitorAddress(0));
  std::atomic<bool> down{false}, stop{false};
  std::atomic<int> busy{0}, known_up{0}, unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      std::unique_ptr<testing::HttpConnection> connection;
      while (!stop) {
        const bool was_down = down;
        std::optional<testing::HttpResponse> r;
        try {
          if (!connection) {
            connection =
                std::make_unique<testing::HttpConnection>(server.port(), VisitorAddress(0));
          }
          connection->Send(testing::RequestText("GET", "/KQ_Counter/Default"));
          r = connection->Read(false, 20s);
        } catch (const std::exception&) {
        }
        if (!r) {
          ++unanswered;
          connection.reset();
          continue;
        }
        if (r->status == 503) {
          EXPECT_EQ(r->Header("Retry-After"), "1");
          ++busy;
          if (r->Header("Connection") == "close") connection.reset();
        } else {
          EXPECT_TRUE(KnownAnswer(*r)) << r->status << " " << r->body;
          if (!was_down && !down) ++known_up;
        }
      }
    });
  }
  const auto wait_until = [](const std::function<bool()>& met) {
    return testing::Eventually(met, 60s);
  };
  EXPECT_TRUE(wait_until([&] { return known_up >= 200; }));
  cluster.Stop();
  down = true;
  EXPECT_TRUE(wait_until([&] { return busy >= 50; })) << "no 503 while the server was down";
  cluster.Start();
  known_up = 0;
  down = false;
  EXPECT_TRUE(wait_until([&] { return known_up >= 200; })) << "the answers did not come back";
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered, 0);
}

// Reads held up by a lock on the page table: clients that go away meanwhile
// harm nothing, the others get their answers once it is released, and a
// server stopped with reads in flight answers them and ends cleanly.
TEST_F(KnownVisitorReadsTest, ClientsGoneAndAStopWhileReadsAreInFlight) {
  auto& server = StartOne({"KQ_COUNTER_BUSY_TIMEOUT_MS=10000"});
  Counted(server, VisitorAddress(0));
  Session locker(url_);
  const auto held = [&](const std::function<void()>& meanwhile) {
    ASSERT_TRUE(locker.Run("BEGIN"));
    ASSERT_TRUE(locker.Run("LOCK TABLE " + Schema() + ".page_tb IN ACCESS EXCLUSIVE MODE"));
    std::vector<std::unique_ptr<testing::HttpConnection>> waiting;
    for (int i = 0; i < 4; ++i) {
      waiting.push_back(
          std::make_unique<testing::HttpConnection>(server.port(), VisitorAddress(0)));
      waiting.back()->Send(testing::RequestText("GET", "/KQ_Counter/Default"));
    }
    std::thread release([&] {
      std::this_thread::sleep_for(500ms);
      locker.Run("COMMIT");
    });
    meanwhile();
    for (auto& connection : waiting) {
      const auto r = connection->Read(false, 20s);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, Snippet(true, 1, 1));
    }
    release.join();
  };
  held([&] {
    for (int i = 0; i < 8; ++i) {
      testing::HttpConnection gone(server.port(), VisitorAddress(0));
      gone.Send(testing::RequestText("GET", "/KQ_Counter/Default"));
    }
  });
  EXPECT_EQ(testing::Fetch(server.port(), "/KQ_Counter/Default", VisitorAddress(0)).body,
            Snippet(true, 1, 1));
  int code = -1;
  std::thread stopping;
  held([&] {
    std::this_thread::sleep_for(100ms);
    stopping = std::thread([&] { code = server.Stop(); });
  });
  stopping.join();
  EXPECT_EQ(code, 0) << server.Stderr();
}

}  // namespace
}  // namespace kq::e2e
