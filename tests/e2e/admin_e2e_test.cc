// The admin listener of the real binary: off unless asked for, /healthz as a
// probe sees it while a counter database is swapped or gone, /metrics read by
// Prometheus's own text-format parser (Debian's python3-prometheus-client)
// after a known traffic, its start-up refusals and SIGHUP. The public
// listener treats both paths as files of the site.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "support/pg_support.h"

namespace kq::e2e {
namespace {

namespace fs = std::filesystem;

using testing::Eventually;

// What the parser found: the families' types, and each sample's value by
// `name{label="value",...}` (labels sorted by name).
struct Scrape {
  std::map<std::string, std::string> types;
  std::map<std::string, double> samples;
  double Value(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

class AdminTest : public E2eFixture {
 protected:
  // The admin listener's port, from its line on standard error; 0 if none.
  uint16_t AdminPort() const {
    const auto lines = server_->StderrLines("admin listener on 127.0.0.1:");
    if (lines.empty()) return 0;
    const std::string& line = lines.front();
    return static_cast<uint16_t>(std::stoi(line.substr(line.find("127.0.0.1:") + 10)));
  }
  testing::HttpResponse Admin(const std::string& target, const std::string& method = "GET") {
    auto reply = testing::Fetch(AdminPort(), target, "127.0.0.1", {}, method);
    ExpectNoPassword(reply.head + reply.body, "an admin reply");
    return reply;
  }
  Scrape Metrics() {
    const auto reply = Admin("/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    const fs::path text = base_ / "metrics.txt";
    std::ofstream(text, std::ios::binary | std::ios::trunc) << reply.body;
    const auto parsed = testing::RunCommand(
        {"/usr/bin/python3", KQ_SOURCE_DIR "/tests/e2e/prometheus_samples.py", text.string()});
    EXPECT_EQ(parsed.exit_code, 0) << parsed.err << reply.body;
    Scrape scrape;
    std::istringstream in(parsed.out);
    for (std::string kind, name, value; in >> kind >> name >> value;) {
      if (kind == "family") scrape.types[name] = value;
      if (kind == "sample") scrape.samples[name] = std::stod(value);
    }
    return scrape;
  }
  // Runs `serve` with the flags to its end, given 20 seconds (exit 124 when
  // it was still serving then).
  testing::CommandResult ServeUntilEnd(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {"/usr/bin/timeout", "20",        KQ_BINARY, "serve",
                                     site().string(),    "--threads", "2"};
    args.insert(args.end(), flags.begin(), flags.end());
    return testing::RunCommand(args, Env({}));
  }
  // A counter database of the same site under another password, made aside.
  fs::path ForeignDatabase() {
    const fs::path other = base_ / "other";
    auto made = Command({"init", other.string()}, {"KQ_COUNTER_DB_PASSWORD=otherpass"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return other / "KQ_Counter" / "derediz.mdb";
  }
};

TEST_F(AdminTest, IsOffByDefaultAndThePublicListenerServesBothPathsAsSiteFiles) {
  Init();
  WriteFile("healthz", "a file of the site\n");
  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "admin on" : "admin off");
    if (admin) {
      Serve({"--admin-listen", "127.0.0.1:0"});
      ASSERT_NE(AdminPort(), 0) << server_->Stderr();
    } else {
      Serve();
      EXPECT_EQ(server_->Stderr().find("admin listener"), std::string::npos) << server_->Stderr();
    }
    EXPECT_EQ(Get("/metrics").status, 404);
    const auto file = Get("/healthz");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "a file of the site\n");
  }
  // On the admin listener: its two paths only, GET only.
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  for (const Case& c : {Case{"GET", "/", 404}, Case{"GET", "/index.html", 404},
                        Case{"GET", "/KQ_Counter/Default", 404}, Case{"GET", "/healthz/", 404},
                        Case{"GET", "/healthz?full=1", 200}, Case{"POST", "/metrics", 405},
                        Case{"HEAD", "/healthz", 405}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto reply = Admin(c.target, c.method);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(reply.Header("Allow"), "GET");
    }
  }
}

TEST_F(AdminTest, MetricsCountTheTrafficSent) {
  Init();
  Serve({"--admin-listen", "127.0.0.1:0"});
  // Three visitors, each counted once and then known twice; one of them
  // opens the counted page and the statistics page as well.
  for (const char* visitor : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Get("/KQ_Counter/Default", visitor).status, 200);
  }
  ASSERT_EQ(Get("/", "127.0.0.2").status, 200);
  ASSERT_EQ(Get("/KQ_Counter/Default?WCI=VIEW", "127.0.0.2").status, 200);
  ASSERT_EQ(Get("/missing.css").status, 404);
  ASSERT_EQ(Get("/", "127.0.0.2", {}, "POST").status, 405);
  // One connection stays open while the metrics are read.
  testing::HttpConnection open(server_->port());
  open.Send(testing::RequestText("GET", "/missing.css"));
  ASSERT_TRUE(open.Read());

  // A reply is counted once it has gone out, a moment after the client has it.
  Scrape m;
  const std::string requests = "kq_counter_requests_total";
  ASSERT_TRUE(Eventually([&] {
    m = Metrics();
    return m.Value(requests + "{route=\"static\",status=\"404\"}") == 2 &&
           m.Value(requests + "{route=\"other\",status=\"405\"}") == 1;
  })) << "the replies were not all counted";
  EXPECT_EQ(m.Value(requests + "{route=\"counter\",status=\"200\"}"), 9);
  EXPECT_EQ(m.Value(requests + "{route=\"page\",status=\"200\"}"), 1);
  EXPECT_EQ(m.Value(requests + "{route=\"statistics\",status=\"200\"}"), 1);
  EXPECT_EQ(m.Value(requests + "{route=\"other\",status=\"405\"}"), 1);
  const std::string visits = "kq_counter_visits_total";
  EXPECT_EQ(
      m.Value(visits + "{outcome=\"counted\"}") + m.Value(visits + "{outcome=\"first-of-day\"}"),
      3);
  EXPECT_EQ(m.Value(visits + "{outcome=\"known\"}"), 7);  // the counted page's include too
  EXPECT_EQ(m.Value(visits + "{outcome=\"refused\"}"), 0);
  EXPECT_EQ(m.Value("kq_counter_busy_answers_total{}"), 0);
  for (const char* kind : {"busy", "database", "access_denied", "unexpected"}) {
    EXPECT_EQ(m.Value("kq_counter_errors_total{kind=\"" + std::string(kind) + "\"}"), 0) << kind;
  }

  // Three counted visits are three units of work, in one commit each or
  // fewer shared ones; each commit was timed.
  const double commits = m.Value("kq_counter_write_batch_units_count{}");
  EXPECT_EQ(m.Value("kq_counter_write_batch_units_sum{}"), 3);
  EXPECT_GE(commits, 1);
  EXPECT_LE(commits, 3);
  EXPECT_EQ(m.Value("kq_counter_write_batch_units_bucket{le=\"+Inf\"}"), commits);
  EXPECT_EQ(m.Value("kq_counter_commit_duration_seconds_count{}"), commits);
  EXPECT_EQ(m.Value("kq_counter_commit_duration_seconds_bucket{le=\"+Inf\"}"), commits);
  EXPECT_GT(m.Value("kq_counter_commit_duration_seconds_sum{}"), 0);
  EXPECT_LE(m.Value("kq_counter_commit_duration_seconds_bucket{le=\"0.001\"}"),
            m.Value("kq_counter_commit_duration_seconds_bucket{le=\"1\"}"));

  EXPECT_GE(m.Value("kq_counter_sessions{}"), 1);
  EXPECT_GE(m.Value("kq_counter_connections{}"), 1);
  EXPECT_EQ(m.Value("kq_counter_build_info{version=\"" KQ_VERSION "\"}"), 1);

  const std::map<std::string, std::string> types = {
      {"kq_counter_requests", "counter"},
      {"kq_counter_visits", "counter"},
      {"kq_counter_busy_answers", "counter"},
      {"kq_counter_errors", "counter"},
      {"kq_counter_write_batch_units", "histogram"},
      {"kq_counter_commit_duration_seconds", "histogram"},
      {"kq_counter_sessions", "gauge"},
      {"kq_counter_connections", "gauge"},
      {"kq_counter_build_info", "gauge"}};
  EXPECT_EQ(m.types, types);
  // No series of its own for a path sent, however many are sent.
  for (const auto& [name, value] : m.samples) {
    EXPECT_EQ(name.find("missing"), std::string::npos) << name;
  }
}

TEST_F(AdminTest, HealthzFailsWhileACounterDatabaseIsSwappedOrGone) {
  Init();
  Init("news");
  const fs::path news = site() / "news" / "KQ_Counter" / "derediz.mdb";
  const fs::path kept = base_ / "kept.mdb";
  const fs::path foreign = ForeignDatabase();
  Serve({"--admin-listen", "127.0.0.1:0"});
  auto healthy = Admin("/healthz");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "ok\n");

  // A file of another password moved in (a restore from the wrong backup),
  // then no file at all: each names the folder and the kind, and only that.
  struct Case {
    const char* id;
    bool foreign;
    const char* says;
  };
  for (const Case& c :
       {Case{"swapped", true, "/news: access denied"}, Case{"gone", false, "/news: not found"}}) {
    SCOPED_TRACE(c.id);
    fs::rename(news, kept);
    if (c.foreign) fs::copy_file(foreign, news);
    const auto failing = Admin("/healthz");
    EXPECT_EQ(failing.status, 503);
    EXPECT_EQ(failing.body, "failing\n" + std::string(c.says) + "\n");
    EXPECT_EQ(failing.body.find("otherpass"), std::string::npos);
    EXPECT_EQ(Get("/news/KQ_Counter/Default").status, 500) << "the counter itself fails too";
    EXPECT_EQ(Get("/KQ_Counter/Default").status, 200) << "the other counter serves on";
    if (c.foreign) fs::remove(news);
    fs::rename(kept, news);
    EXPECT_EQ(Admin("/healthz").status, 200);
  }
  // The log's last line is written before the last answer, but read from
  // the server's standard error by another thread of the test.
  const std::string again = "health: every counter database answers again";
  for (int i = 0; i < 200 && server_->StderrLines(again).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(server_->StderrLines("health: failing: /news: access denied").size(), 1u)
      << server_->Stderr();
  EXPECT_EQ(server_->StderrLines(again).size(), 2u);
}

// On PostgreSQL (database_url), the database server stopped is what fails.
TEST_F(AdminTest, HealthzFailsWhileThePostgresServerIsDown) {
  testing::PgCluster cluster;
  if (!cluster.ok()) GTEST_SKIP() << "PostgreSQL is not installed (scripts/pg-cluster.sh)";
  env_.push_back("KQ_COUNTER_DATABASE_URL=" + cluster.url());
  Init();
  Serve({"--admin-listen", "127.0.0.1:0"});
  EXPECT_EQ(Admin("/healthz").body, "ok\n");
  cluster.Stop();
  const auto failing = Admin("/healthz");
  EXPECT_EQ(failing.status, 503);
  EXPECT_EQ(failing.body.rfind("failing\n/: ", 0), 0u) << failing.body;
  EXPECT_EQ(failing.body.find(cluster.dir()), std::string::npos) << "no connection text";
  cluster.Start();
  EXPECT_TRUE(Eventually([&] { return Admin("/healthz").status == 200; }));
}

TEST_F(AdminTest, UnusableAdminAddressesAreRefusedAtStartUp) {
  Init();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A listener that would share its port with any other that asks the same.
  const int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string held = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));

  struct Case {
    std::vector<std::string> flags;
    int exit_code;
    std::string says;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0", "--admin-listen", held},
       1,
       "cannot listen on " + held + " (admin_listen): another process holds that port"},
      // Sharing the public port does not share the admin one.
      {{"--listen", "127.0.0.1:0", "--reuse-port", "on", "--admin-listen", held},
       1,
       "another process holds that port"},
      {{"--listen", "127.0.0.1:0", "--admin-listen", "localhost:9180"},
       2,
       "admin_listen is not an ADDR:PORT (or off): localhost:9180"},
      {{"--listen", "127.0.0.1:18181", "--admin-listen", "0.0.0.0:18181"},
       2,
       "admin_listen must be on another port than listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const auto run = ServeUntilEnd(c.flags);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("listening on"), std::string::npos) << run.err;
  }
  ::close(fd);
}

TEST_F(AdminTest, AChangedAdminAddressWaitsForARestart) {
  Init();
  const fs::path config = base_ / "kq-counter.conf";
  std::ofstream(config) << "admin_listen = 127.0.0.1:0\n";
  Serve();
  const uint16_t port = AdminPort();
  ASSERT_NE(port, 0) << server_->Stderr();
  std::ofstream(config, std::ios::trunc) << "admin_listen = off\n";
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  EXPECT_TRUE(server_->WaitForStderr("in force only after a restart: admin_listen"))
      << server_->Stderr();
  EXPECT_EQ(testing::Fetch(port, "/healthz").status, 200) << "it answers on where it was";
}

}  // namespace
}  // namespace kq::e2e
