// The admin listener in-process, where its health check can be made to take
// longer than the bound: the probe is answered at the bound, naming the
// folder being read, and the probes after it get the check's own result;
// and many probes in a row, each on a connection of its own.
#include "host/net/admin_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"

namespace kq::net {
namespace {

uint16_t PortOf(const web::MemoryLog& log) {
  for (const std::string& line : log.lines()) {
    const auto at = line.find("admin listener on 127.0.0.1:");
    if (at != std::string::npos) return static_cast<uint16_t>(std::stoi(line.substr(at + 28)));
  }
  return 0;
}

TEST(AdminServerTest, ACheckPastTheBoundAnswers503NamingTheFolderItReads) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int runs = 0;
  web::MemoryLog log;
  AdminServer admin(
      *ParseHostPort("127.0.0.1:0"),
      [&](const std::function<void(const std::string&)>& reading) {
        reading("/news");
        std::unique_lock lock(mutex);
        ++runs;
        changed.wait(lock, [&] { return release; });
        return std::vector<std::string>{"/news: database error"};
      },
      log);
  // Whatever happens below, the check ends before the listener is stopped.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& release;
    ~Release() {
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      changed.notify_all();
    }
  } const guard{mutex, changed, release};
  ASSERT_TRUE(admin.Start());
  const uint16_t port = PortOf(log);
  ASSERT_NE(port, 0);

  const auto began = std::chrono::steady_clock::now();
  const auto slow = testing::Fetch(port, "/healthz");
  EXPECT_GE(std::chrono::steady_clock::now() - began, AdminServer::kHealthBound);
  EXPECT_EQ(slow.status, 503);
  EXPECT_EQ(slow.body, "failing\n/news: no answer within 2000 ms\n");
  // A second probe joins the check that still runs rather than starting one.
  const auto again = testing::Fetch(port, "/healthz");
  EXPECT_EQ(again.status, 503);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs, 1);
    release = true;
  }
  changed.notify_all();
  // Its result answers the next probe (released: this check ends at once).
  const auto done = testing::Fetch(port, "/healthz");
  EXPECT_EQ(done.status, 503);
  EXPECT_EQ(done.body, "failing\n/news: database error\n");
}

// A site of many counters: a check that reads one folder after another, in
// good time for each but past the bound for all, answers with the last
// check's result and its age rather than 503.
TEST(AdminServerTest, ALongCheckThatReadsOnAnswersWithTheLastResult) {
  std::atomic<int> runs = 0;
  web::MemoryLog log;
  AdminServer admin(
      *ParseHostPort("127.0.0.1:0"),
      [&](const std::function<void(const std::string&)>& reading) {
        if (runs++ == 0) return std::vector<std::string>{};  // the first, as it starts
        for (int i = 0; i < 60; ++i) {
          reading("/user" + std::to_string(i));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::vector<std::string>{};
      },
      log);
  ASSERT_TRUE(admin.Start());
  const uint16_t port = PortOf(log);
  ASSERT_NE(port, 0);
  for (int i = 0; i < 100 && runs.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto began = std::chrono::steady_clock::now();
  const auto reply = testing::Fetch(port, "/healthz");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * AdminServer::kHealthBound);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.rfind("ok\n(as of the check that ended ", 0), 0u) << reply.body;
}

// Each probe's connection ends on the listener's thread, though the check's
// thread hands it its result: one that ended on the check's thread would
// touch the listener's state from there (a race the thread sanitizer
// reports). Whether the check's thread is last to let go is down to the
// scheduler, so many probes, one after another, each on a connection that
// closes after its answer.
TEST(AdminServerTest, ManyProbesInARowEachGetTheCheckResult) {
  std::atomic<int> runs = 0;
  web::MemoryLog log;
  AdminServer admin(
      *ParseHostPort("127.0.0.1:0"),
      [&](const std::function<void(const std::string&)>&) {
        ++runs;
        return std::vector<std::string>{};
      },
      log);
  ASSERT_TRUE(admin.Start());
  const uint16_t port = PortOf(log);
  ASSERT_NE(port, 0);
  constexpr int kProbes = 500;
  for (int i = 0; i < kProbes; ++i) {
    const auto reply = testing::Fetch(port, "/healthz", "", {"Connection: close"});
    ASSERT_EQ(reply.status, 200) << i;
    ASSERT_EQ(reply.body, "ok\n") << i;
  }
  // One more when the first check, as the listener started, had ended.
  EXPECT_GE(runs.load(), kProbes);
  EXPECT_LE(runs.load(), kProbes + 1);
}

}  // namespace
}  // namespace kq::net
