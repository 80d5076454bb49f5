// Counting visitors against the real binary: the snippet on the wire, exact
// counts under concurrency, crashes and a midnight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::testing {
namespace {

using e2e::Gbk;
using e2e::NumberAfter;

// Runs visitors against a served site by sending requests from many loopback addresses, then
// compares what the replies said with what the statistics page reports. SetUp prepares a site,
// each test starts the server itself, and Counts and ReadStats turn the returned GB2312 pages into
// numbers. The load tests share one pattern: threads draw visitor numbers from an atomic counter,
// tally the replies, and are joined before anything is judged. A reply holding target=_blank means
// the address was already known, and one without it means this request was counted. The midnight
// tests shift the server's clock with a preloaded library while the test keeps real time.
class CountingTest : public e2e::E2eFixture {
 protected:
  void SetUp() override {
    // Counting is exact whatever the durability; NORMAL keeps these runs short.
    env_.push_back("KQ_COUNTER_SYNCHRONOUS=NORMAL");
    Init();
  }
  void Start(const std::vector<std::string>& extra_env = {}) { Serve({}, extra_env); }

  // The counts a snippet shows: {today, total}; {-1, -1} when it is no snippet.
  static std::pair<long, long> Counts(const std::string& body) {
    // The labels are converted to GB2312 because they are searched for in the raw reply bytes. As
    // function statics they are built once, and C++ makes that initialization thread-safe, which
    // matters because load threads call this concurrently.
    static const std::string today_label = Gbk("今日访问人数: ");
    static const std::string total_label = "<br>" + Gbk("总访问人次: ");
    return {NumberAfter(body, today_label), NumberAfter(body, total_label)};
  }

  // A figure left at -1 was not found on the page, so a changed layout fails the comparison
  // instead of passing as zero.
  struct Stats {
    long total = -1, today = -1;
    size_t visitor_rows = 0;
  };
  // Asks server_ for the statistics page, so a server must be running. Viewing adds no visitor, so
  // tests can call this between visits without disturbing the counts.
  Stats ReadStats() {
    const auto page = Fetch(server_->port(), "/KQ_Counter/Default?WCI=VIEW");
    EXPECT_EQ(page.status, 200);
    Stats s;
    const std::string total_cell = Gbk("总访问数：") + "</td><td width='300'>";
    if (auto at = page.body.find(total_cell); at != std::string::npos) {
      // stol stops at the first character that is not a digit, so the markup after the number
      // needs no trimming.
      s.total = std::stol(page.body.substr(at + total_cell.size()));
    }
    const std::string today_cell = "<font color='#FFFFFF'>";
    if (auto at = page.body.find(today_cell); at != std::string::npos) {
      s.today = std::stol(page.body.substr(at + today_cell.size()));
    }
    const std::string row = "<tr><td width='33%' bgcolor='#ECECFF' align='center'>";
    // The visitor table is counted by its row opening; resuming at at + 1 moves past the match
    // just found, otherwise the loop would never end.
    for (auto at = page.body.find(row); at != std::string::npos; at = page.body.find(row, at + 1)) {
      ++s.visitor_rows;
    }
    return s;
  }

  void CountAcrossMidnightUnderLoad(int processes);
};

TEST_F(CountingTest, SnippetBytesForFirstSecondAndRepeatVisitor) {
  Start();
  const std::string same =
      "<a href=KQ_Counter/Default?WCI=VIEW><font style='font-size:12px'>今日访问人数: ";
  const std::string fresh =
      "<a target=_blank href=KQ_Counter/Default?WCI=VIEW><font "
      "style='font-size:12px'>今日访问人数: ";
  struct Step {
    std::string from;
    std::string want;
  };
  // The order matters: the third visit repeats the first address, so it must get the new-window
  // link and leave both counts at 2.
  const Step steps[] = {
      {"127.0.0.2", same + "1<br>总访问人次: 1</font></a>"},
      {"127.0.0.3", same + "2<br>总访问人次: 2</font></a>"},
      {"127.0.0.2", fresh + "2<br>总访问人次: 2</font></a>"},
  };
  for (const auto& step : steps) {
    const auto r = Fetch(server_->port(), "/KQ_Counter/Default", step.from);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=gb2312");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, Gbk(step.want));
  }
  const auto stats = ReadStats();
  EXPECT_EQ(stats.total, 2);
  EXPECT_EQ(stats.visitor_rows, 2u);
}

TEST_F(CountingTest, TenThousandVisitorsAtSixtyFourConnectionsAreCountedExactly) {
  Start();
  constexpr int kVisitors = 10000, kThreads = 64;
  // Indexed by the total a visitor was shown, from 1 to kVisitors; slot 0 stays unused.
  std::vector<int> seen(kVisitors + 1, 0);
  std::mutex mutex;
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kVisitors; i = next++) {
        try {
          const auto r = Fetch(server_->port(), "/KQ_Counter/Default", e2e::VisitorAddress(i, 10));
          const auto [today, total] = Counts(r.body);
          // The range check also guards the index into seen: a body that is no snippet yields -1
          // and ends up as a failure.
          if (r.status != 200 || total < 1 || total > kVisitors) {
            ++failures;
            continue;
          }
          std::lock_guard lock(mutex);
          ++seen[static_cast<size_t>(total)];
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);
  // With exact counting the totals shown are a permutation of 1 to 10000. A lost update would show
  // twice: if two visitors were both told 57, seen[57] would be 2 and some other total would be 0.
  for (int total = 1; total <= kVisitors; ++total) {
    ASSERT_EQ(seen[static_cast<size_t>(total)], 1) << "total " << total;
  }
  const auto stats = ReadStats();
  EXPECT_EQ(stats.total, kVisitors);
  EXPECT_EQ(stats.today, kVisitors);
  EXPECT_EQ(stats.visitor_rows, static_cast<size_t>(kVisitors));
}

TEST_F(CountingTest, OneAddressSentAThousandTimesAtOnceIsCountedOnce) {
  Start();
  constexpr int kThreads = 100, kEach = 10;
  std::atomic<int> counted{0}, known{0}, failures{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread spins until all 100 have arrived, so the first requests for the still unknown
      // address compete with each other.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        try {
          const auto r = Fetch(server_->port(), "/KQ_Counter/Default", "127.0.0.9");
          if (r.status != 200) {
            ++failures;
          } else if (r.body.find("target=_blank") != std::string::npos) {
            ++known;
          } else {
            ++counted;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counted.load(), 1);
  // 100 threads times 10 requests is 1000 replies: one counted, 999 known.
  EXPECT_EQ(known.load(), kThreads * kEach - 1);
  const auto stats = ReadStats();
  EXPECT_EQ(stats.total, 1);
  EXPECT_EQ(stats.visitor_rows, 1u);
}

TEST_F(CountingTest, KilledAtRandomMomentsTheCountsStayWhole) {
  // The fixed seed gives the same sequence of delays on each run, from 100 to 499 ms; what the
  // server is doing at the kill still varies.
  std::mt19937 random(20261222);
  // Declared outside the rounds, so visitor numbers go on after a restart and no address is sent
  // twice.
  std::atomic<int> next{0};
  std::atomic<long> acknowledged{0};
  for (int round = 0; round < 4; ++round) {
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        while (!stop) {
          const int i = next++;
          try {
            const auto r =
                Fetch(server_->port(), "/KQ_Counter/Default", e2e::VisitorAddress(i, 10));
            // Only a complete reply showing a total is an acknowledgement; a request cut off by
            // the kill may or may not have been stored.
            if (r.status == 200 && Counts(r.body).second > 0) ++acknowledged;
          } catch (const std::exception&) {
            // the server died under this request
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    // The kill comes before stop is set, so the threads are still sending when the server dies.
    // They are joined before server_ is reset because they read its port.
    server_->Stop(SIGKILL);
    stop = true;
    for (auto& t : threads) t.join();
    server_.reset();
  }
  Start();
  const auto stats = ReadStats();
  // Stored visits may exceed acknowledged ones, since a visit can be saved and its reply lost.
  // With 500 acknowledged, a total of 503 is fine and 499 means a lost visit.
  EXPECT_GE(stats.total, acknowledged.load());
  // A total that differs from the row count would mean a crash had kept one half of a visit
  // without the other.
  EXPECT_EQ(stats.total, static_cast<long>(stats.visitor_rows));
  EXPECT_EQ(stats.today, stats.total);
  // And counting goes on.
  const auto r = Fetch(server_->port(), "/KQ_Counter/Default", "127.200.0.1");
  EXPECT_EQ(Counts(r.body).second, stats.total + 1);
}

// Returns null when neither the x86-64 nor the arm64 path exists, and the callers then skip.
const char* FakeTimeLibrary() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return nullptr;
}

TEST_F(CountingTest, AcrossMidnightThePurgeRunsOnceAndEveryoneCountsAgain) {
  const char* faketime = FakeTimeLibrary();
  if (faketime == nullptr) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  // The server's clock starts three seconds before midnight and runs on from there. The ASan
  // option lets a sanitized binary start although another library is preloaded ahead of its
  // runtime.
  Start({std::string("LD_PRELOAD=") + faketime, "FAKETIME=@2026-12-22 23:59:57",
         "FAKETIME_DONT_RESET=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
  const auto before = std::chrono::steady_clock::now();
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    EXPECT_GT(Counts(Fetch(server_->port(), "/KQ_Counter/Default", from).body).second, 0);
  }
  ASSERT_EQ(ReadStats().visitor_rows, 3u);
  ASSERT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
      << "too slow to stay before midnight";
  // Four seconds exceed the three that were left at the start, so the server's date has changed
  // however quickly the first visits went.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto after_midnight = Fetch(server_->port(), "/KQ_Counter/Default", "127.0.0.2");
  // Today restarts at 1 while the total goes on from 3 to 4.
  EXPECT_EQ(Counts(after_midnight.body), std::make_pair(1L, 4L));
  EXPECT_EQ(after_midnight.body.find("target=_blank"), std::string::npos);
  EXPECT_EQ(ReadStats().visitor_rows, 1u);  // yesterday's rows are gone
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    Fetch(server_->port(), "/KQ_Counter/Default", from);
  }
  const auto stats = ReadStats();
  EXPECT_EQ(stats.total, 6);
  EXPECT_EQ(stats.today, 3);
  EXPECT_EQ(stats.visitor_rows, 3u);
}

// New visitors at 192 connections across the servers' midnight, spread over
// `processes` servers on one folder; then every visitor first sent after
// midnight comes back. Each is counted once on the new day, and the new day
// starts once.
void CountingTest::CountAcrossMidnightUnderLoad(int processes) {
  const char* faketime = FakeTimeLibrary();
  if (faketime == nullptr) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  using Clock = std::chrono::system_clock;
  // The servers' clock runs a whole number of seconds ahead of the real
  // one, so that a midnight (UTC) comes 8 s after they start, at a moment
  // the test knows on its own clock: the first midnight at least a day
  // ahead, whatever the day the test runs on.
  constexpr time_t kDay = 24 * 60 * 60;
  const time_t start = Clock::to_time_t(Clock::now()) + 8;
  // The division rounds down to the last midnight, so adding 2 lands more than one and at most two
  // days ahead. For start = 1000000: 1000000 / 86400 = 11, 13 * 86400 = 1123200, and the offset is
  // 123200 seconds.
  const time_t fake_midnight = (start / kDay + 2) * kDay;
  const time_t offset = fake_midnight - start;
  const Clock::time_point midnight = Clock::from_time_t(fake_midnight - offset);
  // Sanitizer options already set for the test run are kept, with the extra one appended after a
  // colon.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> env = {
      "KQ_COUNTER_SYNCHRONOUS=FULL", std::string("LD_PRELOAD=") + faketime,
      "FAKETIME=+" + std::to_string(offset),
      std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
          "verify_asan_link_order=0"};
  Start(env);
  std::unique_ptr<testing::ServerProcess> second;
  std::vector<uint16_t> ports = {server_->port()};
  if (processes == 2) {
    // The second server opens the same site folder with the same shifted clock; port 0 lets the
    // system choose a free port.
    second = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0",
                                 "--threads", "2"},
        Env(env));
    ports.push_back(second->port());
  }
  ASSERT_GT(Counts(Fetch(ports[0], "/KQ_Counter/Default", "127.0.0.2").body).second, 0);
  ASSERT_LT(Clock::now(), midnight - std::chrono::seconds(2))
      << "too slow to start before midnight";

  struct Visit {
    Clock::time_point sent;
    int status = 0;
    bool counted = false;  // a same-window snippet
    long today = -1;
  };
  constexpr int kMaxVisitors = 250000, kThreads = 192;
  std::vector<Visit> visits(kMaxVisitors);
  std::atomic<int> next{0};
  const auto visit = [&](int i, size_t server) {
    Visit v;
    // Taken before the request goes out, so a visit stamped at or after midnight certainly reached
    // the server on the new day.
    v.sent = Clock::now();
    try {
      const auto r =
          Fetch(ports[server % ports.size()], "/KQ_Counter/Default", e2e::VisitorAddress(i, 10));
      v.status = r.status;
      v.counted = r.status == 200 && r.body.find("target=_blank") == std::string::npos;
      v.today = Counts(r.body).first;
    } catch (const std::exception&) {
      // Exceptions are caught here because one escaping a thread would end the whole test process.
      v.status = -1;
    }
    return v;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < midnight + std::chrono::milliseconds(2500)) {
        const int i = next++;
        if (i >= kMaxVisitors) return;
        // Each index is drawn by one thread and the vector never grows, so the slots need no lock.
        visits[static_cast<size_t>(i)] = visit(i, static_cast<size_t>(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  // At the cap, threads push next beyond kMaxVisitors before they give up, hence the min. Every
  // index below sent has been visited, because the clock is checked before an index is drawn.
  const int sent = std::min(next.load(), kMaxVisitors);

  // Those sent after midnight come back, each to another server than before.
  std::vector<int> late;
  int before = 0;
  for (int i = 0; i < sent; ++i) {
    // A visitor sent just before midnight may be counted on either day, so only the later ones
    // have a certain answer when they return.
    if (visits[static_cast<size_t>(i)].sent >= midnight) {
      late.push_back(i);
    } else {
      ++before;
    }
  }
  std::vector<Visit> returns(late.size());
  std::atomic<size_t> next_return{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (size_t k = next_return++; k < late.size(); k = next_return++) {
        // Adding 1 switches servers when there are two: visitor 7 first went to ports[1] and comes
        // back to ports[0]. With one server it is the same one again.
        returns[k] = visit(late[k], static_cast<size_t>(late[k]) + 1);
      }
    });
  }
  for (auto& t : threads) t.join();

  int failures = 0, counted = 1, counted_twice = 0, day_starts = 0;
  for (int i = 0; i < sent; ++i) {
    const Visit& v = visits[static_cast<size_t>(i)];
    failures += v.status != 200;
    counted += v.counted;
    day_starts += v.counted && v.today == 1;
  }
  for (const Visit& v : returns) {
    failures += v.status != 200;
    counted += v.counted;
    counted_twice += v.counted;
    day_starts += v.counted && v.today == 1;
  }
  size_t warnings = server_->StderrLines("is earlier than the last counted day").size();
  if (second) warnings += second->StderrLines("is earlier than the last counted day").size();
  std::printf(
      "[ midnight ] %d process(es): %d visitors sent before midnight, %zu after; %d of those "
      "counted again when they came back; the new day started %d time(s); %zu date warnings\n",
      processes, before, late.size(), counted_twice, day_starts, warnings);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(before, 100) << "too few visitors before midnight to judge";
  EXPECT_GT(late.size(), 100u) << "too few visitors after midnight to judge";
  EXPECT_EQ(counted_twice, 0) << "visitors counted twice on the new day";
  EXPECT_EQ(day_starts, 1) << "the new day started more than once (its purge ran again)";
  EXPECT_EQ(warnings, 0u);
  const auto stats = ReadStats();
  EXPECT_EQ(stats.total, counted) << "every counted visit is stored";
  // Rows of the old day left behind, or new ones purged by mistake, would make these two differ.
  EXPECT_EQ(static_cast<long>(stats.visitor_rows), stats.today) << "the new day's visitors only";
  if (second) {
    EXPECT_EQ(second->Stop(), 0);
  }
}

TEST_F(CountingTest, AcrossMidnightUnderLoadEachVisitorCountsOncePerDay) {
  CountAcrossMidnightUnderLoad(1);
}

TEST_F(CountingTest, AcrossMidnightUnderLoadTwoServersCountEachVisitorOncePerDay) {
  CountAcrossMidnightUnderLoad(2);
}

}  // namespace
}  // namespace kq::testing
