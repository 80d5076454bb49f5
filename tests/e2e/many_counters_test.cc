// A site of hundreds of counters served under an open-file limit of 1,024:
// new visitors of every counter at once find no counter missing (never 404),
// get 503 with Retry-After at worst, the server keeps its database
// descriptors within their share and counts every counter again once the
// load falls; /healthz stays 200.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no /usr/bin/prlimit";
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

  std::string Admin(const std::string& target, int* status) {
    const auto reply = testing::Fetch(admin_port_, target);
    *status = reply.status;
    return reply.body;
  }

  uint16_t admin_port_ = 0;
};

TEST_F(ManyCounters, EveryCounterAnswersUnderALowOpenFileLimitAndRecovers) {
  server_ = std::make_unique<testing::ServerProcess>(
      std::vector<std::string>{
          "/usr/bin/prlimit",
          "--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles), KQ_BINARY,
          "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2", "--admin-listen",
          "127.0.0.1:0"},
      Env({}));
  const uint16_t port = server_->port();
  for (const std::string& line : server_->StderrLines("admin listener on 127.0.0.1:")) {
    admin_port_ = static_cast<uint16_t>(std::stoi(line.substr(line.find("127.0.0.1:") + 10)));
  }
  ASSERT_NE(admin_port_, 0);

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

}  // namespace
}  // namespace kq::e2e
