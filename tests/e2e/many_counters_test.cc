// A site of hundreds of counters served under an open-file limit of 1,024:
// new visitors of every counter at once find no counter missing (never 404),
// get 503 with Retry-After at worst, the server keeps its database
// descriptors within their share and counts every counter again once the
// load falls; /healthz stays 200. The same site started with a start-up
// check that leaves most counters for the background: it listens first, and
// a counter refused there is logged and shown by /healthz, while the others
// count. And with every descriptor taken by idle clients, a counter answers
// 503 with Retry-After, and the server accepts and counts again once they
// are gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCounters = 300;
constexpr int kOpenFiles = 1024;

// The descriptors a process holds now.
size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

class ManyCounters : public E2eFixture {
 protected:
  void SetUp() override {
    // One counter made by init, copied into every folder: each a real
    // counter database of its own.
    Init();
    const fs::path made = site() / "KQ_Counter" / "derediz.mdb";
    for (int i = 0; i < kCounters; ++i) {
      const fs::path folder = site() / std::string("u").append(std::to_string(i)) / "KQ_Counter";
      fs::create_directories(folder);
      fs::copy_file(made, folder / "derediz.mdb");
    }
  }

  // The admin listener's port, from the server's log.
  void FindAdminPort() {
    for (const std::string& line : server_->StderrLines("admin listener on 127.0.0.1:")) {
      admin_port_ = static_cast<uint16_t>(std::stoi(line.substr(line.find("127.0.0.1:") + 10)));
    }
    ASSERT_NE(admin_port_, 0);
  }

  std::string Admin(const std::string& target, int* status) {
    const auto reply = testing::Fetch(admin_port_, target);
    *status = reply.status;
    return reply.body;
  }

  uint16_t admin_port_ = 0;
};

TEST_F(ManyCounters, EveryCounterAnswersUnderALowOpenFileLimitAndRecovers) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no /usr/bin/prlimit";
  server_ = std::make_unique<testing::ServerProcess>(
      std::vector<std::string>{
          "/usr/bin/prlimit",
          "--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles), KQ_BINARY,
          "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2", "--admin-listen",
          "127.0.0.1:0"},
      Env({}));
  const uint16_t port = server_->port();
  FindAdminPort();

  // New visitors of every counter, many at once, each on a new connection.
  constexpr int kClients = 48;
  constexpr auto kLoad = 3s;
  std::mutex mutex;
  std::map<int, int> statuses;
  int busy_without_retry = 0;
  size_t most_descriptors = 0;
  std::atomic<bool> done{false};
  std::atomic<int> next{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      while (!done) {
        const int n = next++;
        const auto reply = testing::Fetch(
            port, "/u" + std::to_string(n % kCounters) + "/KQ_Counter/Default", VisitorAddress(n));
        std::lock_guard lock(mutex);
        ++statuses[reply.status];
        if (reply.status == 503 && reply.Header("Retry-After").empty()) ++busy_without_retry;
      }
    });
  }
  // For kLoad, and on a slow build until more answers than counters came
  // (within a bound of its own).
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kLoad;
  const auto at_most = start + 60s;
  const auto answered = [&] {
    std::lock_guard lock(mutex);
    return statuses[200];
  };
  while (std::chrono::steady_clock::now() < until ||
         (answered() <= kCounters && std::chrono::steady_clock::now() < at_most)) {
    const size_t held = OpenDescriptors(server_->pid());
    std::lock_guard lock(mutex);
    most_descriptors = std::max(most_descriptors, held);
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  for (auto& client : clients) client.join();

  std::string seen;
  for (const auto& [status, count] : statuses) {
    seen += std::to_string(status) + ": " + std::to_string(count) + "  ";
  }
  std::cout << "answers under load: " << seen << "; descriptors at most " << most_descriptors
            << "\n";
  EXPECT_EQ(statuses.count(404), 0u) << seen;
  EXPECT_EQ(statuses.count(500), 0u) << seen;
  EXPECT_EQ(statuses.count(0), 0u) << "connections refused or dropped; " << seen;
  EXPECT_GT(statuses[200], kCounters) << seen;
  EXPECT_EQ(busy_without_retry, 0);
  EXPECT_LT(most_descriptors, static_cast<size_t>(kOpenFiles) * 3 / 4) << seen;
  EXPECT_TRUE(server_->StderrLines("Too many open files").empty()) << server_->Stderr();

  // The load gone, every counter counts again at once.
  int counted = 0;
  for (int i = 0; i < kCounters; ++i) {
    const auto reply = testing::Fetch(port, "/u" + std::to_string(i) + "/KQ_Counter/Default",
                                      VisitorAddress(i, 90));
    if (reply.status == 200) ++counted;
  }
  EXPECT_EQ(counted, kCounters);
  int status = 0;
  const std::string health = Admin("/healthz", &status);
  EXPECT_EQ(status, 200) << health;
  EXPECT_EQ(health.rfind("ok\n", 0), 0u) << health;
}

// More idle keep-alive clients than the open-file limit leaves room for, on
// a site whose 451 counter folders hold a descriptor each for the server's
// life: the cap on connections counts those, so a newcomer takes the place
// of the client idle longest, every one is accepted and answered, and the
// counters not opened before, asked on the newest connections, still get
// descriptors for their databases (never 404 or 500).
TEST_F(ManyCounters, IdleClientsBeyondTheCapLeaveAcceptingAndTheCountersTheirDescriptors) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no /usr/bin/prlimit";
  constexpr int kHeld = kOpenFiles;  // more than the server can take
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < static_cast<rlim_t>(kHeld + 256)) GTEST_SKIP() << "too few descriptors";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  WriteFile("a.txt", "a");
  // 450 counters, as many descriptors held for their folders.
  for (int i = kCounters; i < 450; ++i) {
    const fs::path folder = site() / std::string("u").append(std::to_string(i)) / "KQ_Counter";
    fs::create_directories(folder);
    fs::copy_file(site() / "KQ_Counter" / "derediz.mdb", folder / "derediz.mdb");
  }
  server_ = std::make_unique<testing::ServerProcess>(
      std::vector<std::string>{
          "/usr/bin/prlimit",
          "--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles), KQ_BINARY,
          "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2"},
      Env({}));
  const uint16_t port = server_->port();

  // Connections, each with a request answered (a new one that sends
  // nothing would be closed), more than the cap; the newest are kept.
  std::vector<std::unique_ptr<testing::HttpConnection>> held;
  const std::string file = testing::RequestText("GET", "/a.txt");
  std::map<int, int> files;  // status (0: none) -> how many
  size_t most_descriptors = 0;
  for (int i = 0; i < kHeld; ++i) {
    auto connection = std::make_unique<testing::HttpConnection>(port, VisitorAddress(i / 100, 60));
    connection->Send(file);
    const auto reply = connection->Read(false, 5s);
    ++files[reply ? reply->status : 0];
    held.push_back(std::move(connection));
    if (i % 64 == 0) most_descriptors = std::max(most_descriptors, OpenDescriptors(server_->pid()));
  }
  std::string seen;
  for (const auto& [status, count] : files) {
    seen += std::to_string(status) + ": " + std::to_string(count) + "  ";
  }
  std::cout << "files on " << kHeld << " connections: " << seen << "; descriptors at most "
            << most_descriptors << "\n";
  EXPECT_EQ(files[200], kHeld) << seen;
  EXPECT_LT(most_descriptors, static_cast<size_t>(kOpenFiles)) << seen;

  // Counters not opened yet, asked on the newest connections.
  std::map<int, int> statuses;
  int busy_without_retry = 0;
  for (int n = 0; n < 20; ++n) {
    auto& connection = *held[held.size() - 1 - static_cast<size_t>(n)];
    connection.Send(
        testing::RequestText("GET", "/u" + std::to_string(n * 7) + "/KQ_Counter/Default"));
    const auto reply = connection.Read(false, 10s);
    ASSERT_TRUE(reply.has_value()) << n;
    ++statuses[reply->status];
    if (reply->status == 503 && reply->Header("Retry-After").empty()) ++busy_without_retry;
  }
  seen.clear();
  for (const auto& [status, count] : statuses) {
    seen += std::to_string(status) + ": " + std::to_string(count) + "  ";
  }
  std::cout << "counters asked meanwhile: " << seen << "\n";
  EXPECT_EQ(statuses[200], 20) << seen;
  EXPECT_EQ(busy_without_retry, 0);
  EXPECT_TRUE(server_->StderrLines("Too many open files").empty()) << server_->Stderr();

  // The clients gone, the counters count again, on new connections.
  held.clear();
  for (int n = 0; n < 20; ++n) {
    long total = -1;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         total < 0 && std::chrono::steady_clock::now() < until;) {
      const auto reply = testing::Fetch(port, "/u" + std::to_string(n * 7) + "/KQ_Counter/Default",
                                        VisitorAddress(n, 90));
      EXPECT_NE(reply.status, 404);
      EXPECT_NE(reply.status, 500);
      total = CountedTotal(reply);
    }
    EXPECT_EQ(total, 2) << "/u" << n * 7;  // the caller of the connections held, and this one
  }
}

// startup_check_ms = 0: each CPU checks one database before the server
// listens, and the rest are checked in the background. The last counter in
// path order has a password of its own.
TEST_F(ManyCounters, CountersLeftForTheBackgroundAreCheckedWhileServing) {
  constexpr char kOtherPassword[] = "zqotherpw";
  ASSERT_EQ(Command({"init", (site() / "zz").string()},
                    {std::string("KQ_COUNTER_DB_PASSWORD=") + kOtherPassword})
                .exit_code,
            0);
  const int total = kCounters + 2;  // the copies, the site's own and /zz
  Serve({"--admin-listen", "127.0.0.1:0"}, {"KQ_COUNTER_STARTUP_CHECK_MS=0"});
  FindAdminPort();

  // It listened before the check ended.
  const std::string log = server_->Stderr();
  const std::string before = " counter databases checked before listening";
  const auto said = log.find(before);
  ASSERT_NE(said, std::string::npos) << log;
  EXPECT_LT(said, log.find("listening on 127.0.0.1:")) << log;
  const auto line = log.rfind("start-up check: ", said);
  int checked = 0, of = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + line, "start-up check: %d of %d", &checked, &of), 2) << log;
  EXPECT_EQ(of, total);
  EXPECT_GE(checked, 1);
  EXPECT_LT(checked, total);

  ASSERT_TRUE(server_->WaitForStderr("were checked in the background", 60s)) << server_->Stderr();
  const auto refused = server_->StderrLines("start-up check: the counter /zz is refused");
  ASSERT_EQ(refused.size(), 1u) << server_->Stderr();
  EXPECT_NE(refused[0].find("the database password is wrong"), std::string::npos) << refused[0];
  EXPECT_EQ(server_->StderrLines("is refused").size(), 1u) << server_->Stderr();
  EXPECT_EQ(server_->StderrLines("1 refused (see above)").size(), 1u) << server_->Stderr();
  EXPECT_EQ(server_->Stderr().find(kOtherPassword), std::string::npos);

  // A probe's check may have begun before the refusal.
  int status = 0;
  std::string health;
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       status != 503 && std::chrono::steady_clock::now() < until;) {
    health = Admin("/healthz", &status);
  }
  EXPECT_EQ(status, 503) << health;
  EXPECT_EQ(health, "failing\n/zz: access denied\n");

  // The others count; the refused one fails as its open does, and the
  // server goes on.
  for (const std::string folder : {"/u0", "/u150", "/u299", ""}) {
    EXPECT_EQ(CountedTotal(Get(folder + "/KQ_Counter/Default", VisitorAddress(1))), 1) << folder;
  }
  EXPECT_EQ(Get("/zz/KQ_Counter/Default", VisitorAddress(2)).status, 500);
  EXPECT_EQ(CountedTotal(Get("/u7/KQ_Counter/Default", VisitorAddress(3))), 1);
}

}  // namespace
}  // namespace kq::e2e
