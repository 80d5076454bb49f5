// Callers counted today are answered without the handlers (known_visitors.h);
// against the real binary: two servers on one folder, their clocks, and
// another program editing the file.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::testing {
namespace {

using e2e::Gbk;
using namespace std::chrono_literals;

const char* FakeTimeLibrary() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return nullptr;
}

// One visit as the snippet tells it.
struct Seen {
  int status = 0;
  bool counted = false;  // the same-window snippet: this request counted
  long today = -1, total = -1;
};

class KnownVisitorTest : public e2e::E2eFixture {
 protected:
  void SetUp() override {
    env_.push_back("KQ_COUNTER_SYNCHRONOUS=NORMAL");
    Init();
  }

  static Seen Visit(uint16_t port, const std::string& from) {
    static const std::string today_label = Gbk("今日访问人数: ");
    static const std::string total_label = "<br>" + Gbk("总访问人次: ");
    Seen seen;
    const auto r = Fetch(port, "/KQ_Counter/Default", from);
    seen.status = r.status;
    if (r.status != 200) return seen;
    seen.counted = r.body.rfind("<a href=", 0) == 0;
    const auto number_after = [&](const std::string& label) -> long {
      const auto at = r.body.find(label);
      if (at == std::string::npos) return -1;
      return std::stol(r.body.substr(at + label.size()));
    };
    seen.today = number_after(today_label);
    seen.total = number_after(total_label);
    return seen;
  }

  // Runs SQL on the database with the sqlcipher tool, a process of its own;
  // its output.
  std::string Tool(const std::string& sql) {
    const auto script = base_ / "tool.sql";
    std::ofstream(script) << ".timeout 10000\nPRAGMA key = '" << e2e::kPassword << "';\n"
                          << sql << "\n";
    const auto r = RunCommand({"/bin/sh", "-c", "exec sqlcipher \"$0\" < \"$1\"",
                               (site() / "KQ_Counter" / "derediz.mdb").string(), script.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }

  std::unique_ptr<ServerProcess> Second(const std::vector<std::string>& extra_env = {}) {
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0",
                                 "--threads", "2"},
        Env(extra_env));
  }

  static std::vector<std::string> FakeTimeEnv(const char* library, const std::string& file) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + library, "FAKETIME_TIMESTAMP_FILE=" + file,
            "FAKETIME_NO_CACHE=1",
            // Only the wall clock moves with the file: the server's timers
            // (a stop's grace among them) keep the real monotonic clock.
            "FAKETIME_DONT_FAKE_MONOTONIC=1",
            std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0"};
  }
};

TEST_F(KnownVisitorTest, TwoServersOnOneFolderCountTenThousandNewVisitorsExactly) {
  Serve();
  auto second = Second();
  const uint16_t ports[2] = {server_->port(), second->port()};
  constexpr int kVisitors = 10000, kThreads = 64;
  std::vector<int> seen(kVisitors + 1, 0);
  std::mutex mutex;
  std::atomic<int> next{0}, failures{0}, repeats{0}, repeats_counted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<int> mine;  // counted through this thread
      for (int i = next++; i < kVisitors; i = next++) {
        try {
          const Seen v = Visit(ports[i % 2], e2e::VisitorAddress(i));
          if (v.status != 200 || !v.counted || v.total < 1 || v.total > kVisitors) {
            ++failures;
            continue;
          }
          {
            std::lock_guard lock(mutex);
            ++seen[static_cast<size_t>(v.total)];
          }
          mine.push_back(i);
          // A repeat visitor mixed in: one counted already, on either server.
          if (random() % 3 == 0) {
            const int earlier = mine[random() % mine.size()];
            const Seen again = Visit(ports[random() % 2], e2e::VisitorAddress(earlier));
            ++repeats;
            if (again.status != 200) ++failures;
            if (again.counted) ++repeats_counted;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(repeats.load(), kVisitors / 4);
  EXPECT_EQ(repeats_counted.load(), 0);
  for (int total = 1; total <= kVisitors; ++total) {
    ASSERT_EQ(seen[static_cast<size_t>(total)], 1) << "total " << total;
  }
  EXPECT_EQ(Tool("SELECT TOTAL, TODAY FROM PAGE_TB;"), "10000|10000\n");
  EXPECT_EQ(Tool("SELECT count(*), count(DISTINCT IP) FROM TEMP_TB;"), "10000|10000\n");
  EXPECT_EQ(second->Stop(), 0);
}

TEST_F(KnownVisitorTest, AKnownVisitorNeverSeesATotalBelowOneAlreadySent) {
  Serve();
  auto second = Second();
  const uint16_t ports[2] = {server_->port(), second->port()};
  // The known visitor is counted once and then known to both servers.
  ASSERT_TRUE(Visit(ports[0], "127.0.0.2").counted);
  ASSERT_FALSE(Visit(ports[1], "127.0.0.2").counted);
  int stale = 0;
  for (int k = 0; k < 300; ++k) {
    const Seen counted = Visit(ports[k % 2], e2e::VisitorAddress(k));
    ASSERT_TRUE(counted.counted) << k;
    const Seen known = Visit(ports[(k + 1) % 2], "127.0.0.2");
    ASSERT_FALSE(known.counted) << k;
    if (known.total < counted.total) ++stale;
    EXPECT_EQ(known.total, counted.total) << k;  // nothing else counts meanwhile
    EXPECT_EQ(known.today, counted.today) << k;
  }
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(second->Stop(), 0);
}

TEST_F(KnownVisitorTest, AcrossMidnightAndWithTheClockGoingBack) {
  const char* library = FakeTimeLibrary();
  if (library == nullptr) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  // Each server reads its clock from a file of its own, read anew at each use.
  const std::string first_clock = (base_ / "first-clock").string();
  const std::string second_clock = (base_ / "second-clock").string();
  const auto set = [](const std::string& file, const char* at) { std::ofstream(file) << at; };
  set(first_clock, "@2026-12-22 23:59:59");
  set(second_clock, "@2026-12-22 12:00:00");
  Serve({}, FakeTimeEnv(library, first_clock));
  const uint16_t first = server_->port();
  const std::string a = "127.0.0.2";

  struct Step {
    const char* clock;  // set on the first server before the visit; null: as it is
    bool counted;
    long today, total;
  };
  const Step steps[] = {
      {nullptr, true, 1, 1},
      {nullptr, false, 1, 1},
      {"@2026-12-23 00:00:01", true, 1, 2},  // past midnight: counted anew
      {nullptr, false, 1, 2},
      {"@2026-12-22 23:00:00", true, 1, 3},  // the clock back a day: a new day again
      {nullptr, false, 1, 3},
      {"@2026-12-23 00:10:00", true, 1, 4},  // and forward
      {nullptr, false, 1, 4},
  };
  for (const Step& step : steps) {
    if (step.clock) set(first_clock, step.clock);
    const Seen v = Visit(first, a);
    ASSERT_EQ(v.status, 200) << step.clock;
    EXPECT_EQ(v.counted, step.counted) << (step.clock ? step.clock : "same clock");
    EXPECT_EQ(v.today, step.today) << (step.clock ? step.clock : "same clock");
    EXPECT_EQ(v.total, step.total) << (step.clock ? step.clock : "same clock");
  }

  // While the first server is idle, a second one's clock goes back a day and
  // forward again: each time a new day begins and purges, and the first
  // server's visitor is gone although the stored day is the one it knows.
  auto second = Second(FakeTimeEnv(library, second_clock));
  set(second_clock, "@2026-12-22 12:00:00");
  EXPECT_TRUE(Visit(second->port(), "127.0.0.3").counted);
  set(second_clock, "@2026-12-23 12:00:00");
  EXPECT_TRUE(Visit(second->port(), "127.0.0.4").counted);
  EXPECT_EQ(Tool("SELECT count(*) FROM TEMP_TB WHERE IP = '" + a + "';"), "0\n");
  const Seen back = Visit(first, a);
  EXPECT_TRUE(back.counted);
  EXPECT_EQ(back.today, 2);
  EXPECT_EQ(back.total, 7);
  EXPECT_EQ(second->Stop(), 0);
}

// The step seen under an NTP step or a resumed machine: 00:00:01, then
// 23:59:57 the day before, then 00:00:03. A step that short keeps the day,
// whichever server meets it: nothing is purged, nobody is counted twice.
TEST_F(KnownVisitorTest, AClockSteppedBackAFewSecondsAcrossMidnightKeepsTheDay) {
  const char* library = FakeTimeLibrary();
  if (library == nullptr) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  // Written just before each step, as the clock starts at the time a file
  // gives when it reads it anew.
  const std::string first_clock = (base_ / "first-clock").string();
  const std::string second_clock = (base_ / "second-clock").string();
  const auto set = [](const std::string& file, const char* at) { std::ofstream(file) << at; };
  set(first_clock, "@2027-03-10 00:00:00");
  set(second_clock, "@2027-03-09 23:59:00");
  Serve({}, FakeTimeEnv(library, first_clock));
  auto second = Second(FakeTimeEnv(library, second_clock));
  const uint16_t ports[2] = {server_->port(), second->port()};
  const std::string abc[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

  set(first_clock, "@2027-03-10 00:00:01");
  for (const std::string& a : abc) ASSERT_TRUE(Visit(ports[0], a).counted) << a;
  set(second_clock, "@2027-03-09 23:59:57");
  const Seen d = Visit(ports[1], "127.0.0.5");
  EXPECT_TRUE(d.counted);
  EXPECT_EQ(d.today, 4);
  EXPECT_EQ(d.total, 4);
  set(first_clock, "@2027-03-10 00:00:03");
  for (const uint16_t port : ports) {
    for (const std::string& a : abc) {
      const Seen again = Visit(port, a);
      EXPECT_EQ(again.status, 200);
      EXPECT_FALSE(again.counted) << a << " counted twice on one day, at port " << port;
      EXPECT_EQ(again.total, 4);
    }
  }
  EXPECT_EQ(Tool("SELECT TOTAL, TODAY, DATETEMP FROM PAGE_TB;"), "4|4|2027-03-10\n");
  EXPECT_EQ(Tool("SELECT count(*), count(DISTINCT VDATE) FROM TEMP_TB;"), "4|1\n");
  EXPECT_EQ(second->StderrLines("is earlier than the last counted day").size(), 0u);
  EXPECT_EQ(second->StderrLines("before the last counted moment").size(), 1u);
  EXPECT_EQ(second->Stop(), 0);
}

TEST_F(KnownVisitorTest, AfterAnotherProgramDeletesARowSighupHasItCountedAgain) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the sqlcipher tool is not installed";
  }
  Serve();
  const uint16_t port = server_->port();
  ASSERT_TRUE(Visit(port, "127.0.0.2").counted);
  ASSERT_TRUE(Visit(port, "127.0.0.3").counted);
  ASSERT_FALSE(Visit(port, "127.0.0.2").counted);
  Tool("DELETE FROM TEMP_TB WHERE IP = '127.0.0.2';");
  // Outside the counting's rules: the server goes on knowing the caller...
  EXPECT_FALSE(Visit(port, "127.0.0.2").counted);
  // ... until SIGHUP, which it survives.
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  ASSERT_TRUE(server_->WaitForStderr("SIGHUP"));
  const Seen again = Visit(port, "127.0.0.2");
  EXPECT_TRUE(again.counted);
  EXPECT_EQ(again.total, 3);
  EXPECT_FALSE(Visit(port, "127.0.0.2").counted);
  EXPECT_FALSE(Visit(port, "127.0.0.3").counted);
  EXPECT_EQ(Tool("SELECT count(*) FROM TEMP_TB;"), "2\n");
}

}  // namespace
}  // namespace kq::testing
