// The clock stepping back across midnight (an NTP step at boot, a resumed
// virtual machine): visitors A, B and C are counted after midnight, the
// clock then reads the day before for D, and comes back for A, B and C
// again. A step shorter than the bound keeps the day: D counts on it and
// nobody is counted twice. A longer one begins the day before anew, purging,
// as a clock set back always did, and says so.
//
// The host, the engine and the file are the real ones; the clock is fixed
// at absolute instants. D comes to the same host (one process) or to a
// second host with a pool of its own on the same file (another process).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "faults/counter_site.h"

namespace kq::testing {
namespace {

using std::chrono::seconds;

const Date kDay = Date::FromYmd(2027, 3, 10);
const Date kDayBefore = Date::FromYmd(2027, 3, 9);
constexpr char kCounter[] = "/KQ_Counter/Default";
const char* const kFirst[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
constexpr char kLast[] = "198.51.100.4";
constexpr char kNewDayWarning[] = "is earlier than the last counted day";
constexpr char kKeptWarning[] = "before the last counted moment";

Instant At(Date day, unsigned h, unsigned m, unsigned s) {
  return Instant{day, TimeOfDay::FromHms(h, m, s)};
}

bool Counted(const web::HttpReply& reply) {
  return reply.status == 200 && reply.body.find("target=_blank") == std::string::npos;
}

size_t Lines(const CounterSite::Host& host, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : host.log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

struct Case {
  const char* name;
  Instant first;                   // A, B and C counted
  Instant back;                    // D
  seconds bound{600};              // clock_step_back_s
  bool other_process = false;      // D counted by a second host on the file
  bool kept = true;                // the day stays: D counts on it, nothing purged
  const char* last_row = nullptr;  // D's visitor row, when kept
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    // The step seen: 00:00:01 -> 23:59:57 the day before -> 00:00:03.
    {"FourSeconds", At(kDay, 0, 0, 1), At(kDayBefore, 23, 59, 57), seconds(600), false, true,
     "198.51.100.4 2027/3/10 0:00:01"},
    {"FourSecondsOtherProcess", At(kDay, 0, 0, 1), At(kDayBefore, 23, 59, 57), seconds(600), true,
     true, "198.51.100.4 2027/3/10 0:00:01"},
    {"JustUnderTheBound", At(kDay, 0, 0, 1), At(kDayBefore, 23, 50, 2), seconds(600), true, true,
     "198.51.100.4 2027/3/10 0:00:01"},
    {"TheBound", At(kDay, 0, 0, 1), At(kDayBefore, 23, 50, 1), seconds(600), false, false},
    // Counted late in the day: a step of 8 hours lands just before midnight.
    {"FromLateInTheDay", At(kDay, 8, 0, 0), At(kDayBefore, 23, 59, 57), seconds(600), true, false},
    {"ADay", At(kDay, 0, 0, 1), At(kDayBefore, 0, 0, 1), seconds(600), false, false},
    {"Off", At(kDay, 0, 0, 1), At(kDayBefore, 23, 59, 57), seconds(0), false, false},
};

class ClockStepBackTest : public ::testing::TestWithParam<Case> {};

TEST_P(ClockStepBackTest, AShortStepKeepsTheDayALongerOneBeginsTheDayBefore) {
  const Case& c = GetParam();
  CounterSite site;
  auto first = site.MakeHost(site.engine(), kSitePassword, c.bound);
  auto second = c.other_process ? site.MakeHost(site.engine(), kSitePassword, c.bound) : nullptr;
  CounterSite::Host& back_host = second ? *second : *first;

  site.SetClock(c.first);
  for (const char* a : kFirst) ASSERT_TRUE(Counted(first->Get(kCounter, a))) << a;
  site.SetClock(c.back);
  const web::HttpReply d = back_host.Get(kCounter, kLast);
  ASSERT_TRUE(Counted(d)) << d.body;
  // The clock comes back, 2 s on from where it was.
  site.SetClock(Instant{c.first.date, TimeOfDay{c.first.time.seconds + 2}});
  size_t counted_again = 0;
  for (const char* a : kFirst) {
    const web::HttpReply r = first->Get(kCounter, a);
    ASSERT_EQ(r.status, 200) << a;
    counted_again += Counted(r);
  }

  std::istringstream state(site.State());
  std::string pagename, total, today;
  state >> pagename >> total >> today;
  const size_t new_day_warnings =
      Lines(*first, kNewDayWarning) + (second ? Lines(*second, kNewDayWarning) : 0);
  const size_t kept_warnings =
      Lines(*first, kKeptWarning) + (second ? Lines(*second, kKeptWarning) : 0);
  if (c.kept) {
    EXPECT_EQ(counted_again, 0u);
    EXPECT_EQ(total, "4");
    EXPECT_EQ(today, "4");
    EXPECT_NE(site.State().find(c.last_row), std::string::npos) << site.State();
    EXPECT_EQ(new_day_warnings, 0u);
    EXPECT_EQ(kept_warnings, 1u);
  } else {
    // As a clock set back always counted: D begins the day before, and the
    // day after begins anew once more.
    EXPECT_EQ(counted_again, 3u);
    EXPECT_EQ(total, "7");
    EXPECT_EQ(today, "3");
    EXPECT_EQ(new_day_warnings, 1u);
    EXPECT_EQ(kept_warnings, 0u);
  }
  EXPECT_EQ(site.IntegrityCheck(), "ok");
}

INSTANTIATE_TEST_SUITE_P(ClockStepBack, ClockStepBackTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// While the clock stands behind the last counted moment, every visit counts
// at that moment, and the known visitors of the day stay known (to the
// process that remembers them and to another one); once the clock passes
// it, the visits count at their own time again.
TEST(ClockStepBackTest, TheDayStaysUntilTheClockReachesIt) {
  CounterSite site;
  auto first = site.MakeHost(site.engine());
  auto second = site.MakeHost(site.engine());
  site.SetClock(At(kDay, 0, 0, 5));
  ASSERT_TRUE(Counted(first->Get(kCounter, kFirst[0])));
  ASSERT_FALSE(Counted(first->Get(kCounter, kFirst[0])));  // remembered
  ASSERT_FALSE(Counted(second->Get(kCounter, kFirst[0])));

  for (int s = 50; s < 60; s += 3) {
    site.SetClock(At(kDayBefore, 23, 59, static_cast<unsigned>(s)));
    for (auto* host : {first.get(), second.get()}) {
      const web::HttpReply known = host->Get(kCounter, kFirst[0]);
      EXPECT_EQ(known.status, 200);
      EXPECT_FALSE(Counted(known)) << s;
    }
  }
  site.SetClock(At(kDayBefore, 23, 59, 58));
  ASSERT_TRUE(Counted(second->Get(kCounter, kFirst[1])));
  site.SetClock(At(kDay, 0, 0, 2));  // past midnight, still behind 0:00:05
  ASSERT_TRUE(Counted(first->Get(kCounter, kFirst[2])));
  site.SetClock(At(kDay, 0, 0, 9));
  ASSERT_TRUE(Counted(first->Get(kCounter, kLast)));
  for (const char* a : kFirst) EXPECT_FALSE(Counted(second->Get(kCounter, a))) << a;

  EXPECT_EQ(site.State(),
            "default.asp 4 4 4 4 2027/3/10 4 2027/3 2027/3/10 2026/1/1\n"
            "198.51.100.1 2027/3/10 0:00:05\n"
            "198.51.100.2 2027/3/10 0:00:05\n"
            "198.51.100.3 2027/3/10 0:00:02\n"
            "198.51.100.4 2027/3/10 0:00:09\n");
}

}  // namespace
}  // namespace kq::testing
