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
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "host/core/error.h"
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

  // The names of the database's files (derediz.mdb and its -wal, -shm...)
  // removed since the last call ("(overflow)" when events were lost); the
  // files of the last counts are renamed over as they are written.
  std::vector<std::string> Removed() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) names.emplace_back("(overflow)");
        if (event->len > 0 && std::string_view(event->name).starts_with("derediz.mdb")) {
          names.emplace_back(event->name);
        }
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
    testing::Eventually([&] { return Acknowledged() >= count; }, 60s);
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

// The POSIX locks a process holds, as /proc/locks lists them (without the
// lines' ordinals, which change with every other process's locks).
std::multiset<std::string> PosixLocksOf(pid_t pid) {
  std::multiset<std::string> locks;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ordinal, kind, mode, access, owner, file, start, end;
    fields >> ordinal >> kind >> mode >> access >> owner >> file >> start >> end;
    if (kind == "POSIX" && owner == std::to_string(pid)) {
      locks.insert(access + " " + file + " " + start + "-" + end);
    }
  }
  return locks;
}

// A hard link in the site to the database, its -wal or its -shm is refused as
// the database itself is, and fetching it leaves the server's locks alone: an
// export afterwards removes nothing the server writes, and every visit it
// acknowledged is still counted after it is killed.
TEST_F(SharedFileTest, AHardLinkToTheDatabaseOrItsSideFilesIsRefusedAndDropsNoLock) {
  Serve();
  const uint16_t port = server_->port();
  int n = 0;
  for (; n < 20; ++n) ASSERT_TRUE(Visit(port, n));
  const std::multiset<std::string> locks = PosixLocksOf(server_->pid());
  ASSERT_FALSE(locks.empty()) << "the server holds no lock on its database";
  const auto refused = Get("/KQ_Counter/derediz.mdb");
  ASSERT_EQ(refused.status, 404);
  struct Case {
    const char* link;    // in the site
    const char* target;  // in KQ_Counter
    const char* url;
  } cases[] = {
      {"data.bin", "derediz.mdb", "/data.bin"},
      {"pic.html", "derediz.mdb", "/pic.html"},
      {"docs/index.html", "derediz.mdb", "/docs/"},
      {"public/log.txt", "derediz.mdb-wal", "/public/log.txt"},
      {"public/map.css", "derediz.mdb-shm", "/public/map.css"},
  };
  RemovalWatch watch(folder());
  for (const Case& c : cases) {
    std::filesystem::create_directories((site() / c.link).parent_path());
    std::filesystem::create_hard_link(folder() / c.target, site() / c.link);
    const auto r = Get(c.url);
    EXPECT_EQ(r.status, refused.status) << c.url;
    EXPECT_EQ(r.body, refused.body) << c.url;
    // Every lock held before is held still (a connection the server opens
    // meanwhile may add its own).
    const std::multiset<std::string> now = PosixLocksOf(server_->pid());
    EXPECT_TRUE(std::includes(now.begin(), now.end(), locks.begin(), locks.end()))
        << "the server's locks dropped by " << c.url;
  }
  const auto exported = Command({"export", site().string()});
  EXPECT_EQ(exported.exit_code, 0) << exported.err;
  for (const int end = n + 20; n < end; ++n) EXPECT_TRUE(Visit(port, n));
  ASSERT_EQ(server_->Stop(SIGKILL), 128 + SIGKILL);
  server_.reset();
  std::string names;
  for (const auto& name : watch.Removed()) names += " " + name;
  EXPECT_TRUE(names.empty()) << "removed while the server had the file open:" << names;

  sqlcipher::SqlCipherEngine engine;
  std::set<std::string> stored;
  auto connection = engine.Connect(database().string(), kPassword);
  auto visitors = connection->Prepare("SELECT IP FROM TEMP_TB");
  while (visitors->Step()) stored.insert(visitors->Column(0).AsText());
  size_t lost = 0;
  for (const auto& [address, told] : acknowledged_) lost += stored.count(address) == 0 ? 1 : 0;
  std::printf("[ links    ] %zu visits acknowledged, %zu of them lost\n", acknowledged_.size(),
              lost);
  EXPECT_EQ(lost, 0u) << "acknowledged visits missing after the kill";
}

// One database file as the counter of two folders (a hard link at
// sub/KQ_Counter/derediz.mdb): the server does not start, naming both; a link
// made while it serves is refused at the folder's next open, and the counter
// that had the file goes on counting in it.
TEST_F(SharedFileTest, OneDatabaseFileAsTheCounterOfTwoFoldersIsRefused) {
  Init("sub");
  const std::filesystem::path sub = site() / "sub" / "KQ_Counter" / "derediz.mdb";
  const auto link_sub = [&] {
    std::filesystem::remove(sub);
    std::filesystem::create_hard_link(database(), sub);
  };
  link_sub();
  const auto r = testing::RunCommand(
      {"/usr/bin/timeout", "20", KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0"},
      Env({}));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(sub.string() + " is the file " + database().string() + " under another"),
            std::string::npos)
      << r.err;

  std::filesystem::remove(sub);
  Init("sub");
  Serve();
  const uint16_t port = server_->port();
  ASSERT_EQ(Get("/sub/KQ_Counter/Default", "127.0.7.1").status, 200);
  ASSERT_TRUE(Visit(port, 0));
  link_sub();
  const auto refused = Get("/sub/KQ_Counter/Default", "127.0.7.2");
  EXPECT_NE(refused.status, 200);
  EXPECT_TRUE(server_->WaitForStderr(" under another name")) << server_->Stderr();
  for (int n = 1; n < 5; ++n) EXPECT_TRUE(Visit(port, n));
  EXPECT_EQ(CountedTotal(Get("/KQ_Counter/Default", "127.0.7.3")), 6);
}

}  // namespace
}  // namespace kq::e2e
