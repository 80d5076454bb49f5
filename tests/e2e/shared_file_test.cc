// Other processes on the database file while the server counts: the
// sqlcipher tool reading it, and a second server on the same folder that is
// started and stopped. Whatever they do, every visit the first server
// acknowledged stays counted after it is killed, the file stays whole, and
// the write-ahead log and its index are never removed while a server has
// them open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "host/error.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::e2e {
namespace {

using namespace std::chrono_literals;

// Names removed from (or moved out of) a folder, as inotify reports them.
class RemovalWatch {
 public:
  explicit RemovalWatch(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
      throw std::runtime_error("inotify: " + std::string(std::strerror(errno)));
    }
  }
  ~RemovalWatch() { ::close(fd_); }
  RemovalWatch(const RemovalWatch&) = delete;
  RemovalWatch& operator=(const RemovalWatch&) = delete;

  // The names removed since the last call ("(overflow)" when events were lost).
  std::vector<std::string> Removed() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) names.emplace_back("(overflow)");
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

class SharedFileTest : public E2eFixture {
 protected:
  void SetUp() override {
    // A killed process loses no commit at NORMAL; only a power failure would.
    env_.push_back("KQ_COUNTER_SYNCHRONOUS=NORMAL");
    Init();
  }
  std::filesystem::path folder() const { return site() / "KQ_Counter"; }
  std::filesystem::path database() const { return folder() / "derediz.mdb"; }

  // Reads the page row with the sqlcipher tool, a process of its own.
  void ReadWithTool() {
    const auto script = base_ / "read.sql";
    std::ofstream(script) << ".timeout 10000\nPRAGMA key = '" << kPassword
                          << "';\nSELECT TOTAL FROM PAGE_TB;\n";
    const auto r = testing::RunCommand(
        {"/bin/sh", "-c", "exec sqlcipher \"$0\" < \"$1\"", database().string(), script.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find_first_of("0123456789"), std::string::npos) << r.out << r.err;
  }

  // Counts visitor n on the server at `port`; remembers it when acknowledged.
  bool Visit(uint16_t port, int n) {
    try {
      const long total =
          CountedTotal(testing::Fetch(port, "/KQ_Counter/Default", VisitorAddress(n)));
      if (total < 0) return false;
      std::lock_guard lock(mutex_);
      acknowledged_[VisitorAddress(n)] = total;
      return true;
    } catch (const std::exception&) {
      return false;  // not answered: not acknowledged
    }
  }

  size_t Acknowledged() {
    std::lock_guard lock(mutex_);
    return acknowledged_.size();
  }

  std::mutex mutex_;
  std::map<std::string, long> acknowledged_;  // address -> the total it was told
};

TEST_F(SharedFileTest, ToolReadsAndASecondServerLoseNoAcknowledgedVisit) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the sqlcipher tool is not installed";
  }
  Serve();
  const uint16_t first = server_->port();
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::atomic<int> second_counted{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 64; ++t) {
    clients.emplace_back([&] {
      while (!stop) Visit(first, next++);
    });
  }
  const auto wait_for = [&](size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Acknowledged() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  };
  // From here on the first server holds connections to the file until it is
  // killed: nothing may remove the log or its index.
  wait_for(200);
  ASSERT_GE(Acknowledged(), 200u) << "the first server counts nothing";
  RemovalWatch watch(folder());
  for (int i = 0; i < 3; ++i) {
    ReadWithTool();
    wait_for(Acknowledged() + 100);
  }
  {
    testing::ServerProcess second(
        {KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2"},
        Env({}));
    // Few, at once: while the first server counts at full speed, the second
    // one waits its turn for the write lock on each.
    std::vector<std::thread> visits;
    for (int i = 0; i < 10; ++i) {
      visits.emplace_back([&, n = next++] { second_counted += Visit(second.port(), n) ? 1 : 0; });
    }
    for (auto& t : visits) t.join();
    // Visitors it knows from the first server's counting only read: served
    // at once, so it certainly has connections open when it is stopped.
    std::vector<std::string> known;
    {
      std::lock_guard lock(mutex_);
      for (auto it = acknowledged_.begin(); it != acknowledged_.end() && known.size() < 10; ++it) {
        known.push_back(it->first);
      }
    }
    for (const std::string& address : known) {
      const auto r = testing::Fetch(second.port(), "/KQ_Counter/Default", address);
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find("target=_blank"), std::string::npos) << r.body;
    }
    EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Stderr();
  }
  for (int i = 0; i < 2; ++i) {
    wait_for(Acknowledged() + 200);
    ReadWithTool();
  }
  wait_for(Acknowledged() + 500);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  server_.reset();
  const std::vector<std::string> removed = watch.Removed();

  // Read back by a connection of the test's own, with no server running.
  sqlcipher::SqlCipherEngine engine;
  std::string integrity;
  long total = -1, rows = -1;
  std::set<std::string> stored;
  try {
    auto connection = engine.Connect(database().string(), kPassword);
    auto check = connection->Prepare("PRAGMA integrity_check");
    while (check->Step()) integrity += (integrity.empty() ? "" : "; ") + check->Column(0).AsText();
    auto page = connection->Prepare("SELECT TOTAL FROM PAGE_TB");
    if (page->Step()) total = static_cast<long>(page->Column(0).AsInt());
    auto visitors = connection->Prepare("SELECT IP FROM TEMP_TB");
    rows = 0;
    while (visitors->Step()) {
      stored.insert(visitors->Column(0).AsText());
      ++rows;
    }
  } catch (const Error& e) {
    integrity = std::string("unreadable: ") + e.what();
  }
  size_t lost = 0;
  long highest = 0;
  for (const auto& [address, told] : acknowledged_) {
    lost += stored.count(address) == 0 ? 1 : 0;
    highest = std::max(highest, told);
  }
  std::printf(
      "[ shared   ] %zu visits acknowledged (%d by the second server, highest total "
      "%ld), %zu of them lost; stored total %ld, %ld visitor rows; integrity_check: %s\n",
      acknowledged_.size(), second_counted.load(), highest, lost, total, rows,
      integrity.substr(0, 200).c_str());
  EXPECT_EQ(integrity, "ok");
  EXPECT_EQ(lost, 0u) << "acknowledged visits missing after the kill";
  EXPECT_GE(total, highest);
  EXPECT_EQ(total, rows);
  std::string names;
  for (const auto& name : removed) names += " " + name;
  EXPECT_TRUE(removed.empty()) << "removed while a server had the file open:" << names;
}

}  // namespace
}  // namespace kq::e2e
