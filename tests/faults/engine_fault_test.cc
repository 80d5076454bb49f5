// Fault injection at the engine: each scenario is one request through the
// whole host (dispatcher, component runner, the class Default, the data-access
// layer) with the engine failing its 1st, 2nd, 3rd ... call in turn, once or
// from then on, until a run reaches the end with nothing injected. After
// every run:
//   - the request failed with the host's error page (500; 503 with
//     Retry-After for a lock that stayed taken, kBusy), or, when the host
//     got past the fault, succeeded with exactly the answer of a clean run;
//   - what is stored is all or nothing: exactly the state before the request
//     (it failed) or exactly the state a clean run leaves (it succeeded);
//   - the file is intact (integrity check through a fresh connection);
//   - the next request on the same host, the engine no longer failing,
//     succeeds without a restart, with the clean run's answer and state
//     (after a failure) or storing nothing more (after a success);
//   - no log line holds the password.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "faults/counter_site.h"
#include "host/web/message.h"
#include "support/failing_engine.h"

namespace kq::testing {
namespace {

using Mode = FailingEngine::Mode;

const Date kToday = Date::FromYmd(2026, 3, 5);
const Date kYesterday = Date::FromYmd(2026, 3, 4);
constexpr char kPlainCall[] = "/KQ_Counter/Default";
constexpr char kStatisticsPage[] = "/KQ_Counter/Default?WCI=VIEW";

struct Scenario {
  const char* name;
  const char* target;
  const char* client;
  // The database before the request: the page row counted up to `counted`,
  // with these visitors on that day.
  Date counted;
  std::vector<const char*> visitors;
};

const Scenario kScenarios[] = {
    {"first visit of a day, with a purge",
     kPlainCall,
     "198.51.100.7",
     kYesterday,
     {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
    {"new visitor", kPlainCall, "198.51.100.7", kToday, {"10.0.0.1", "10.0.0.2"}},
    {"known visitor", kPlainCall, "198.51.100.7", kToday, {"10.0.0.1", "198.51.100.7"}},
    {"statistics page", kStatisticsPage, "10.0.0.1", kToday, {"10.0.0.1", "198.51.100.7"}},
};

// How gtest names a scenario in its listings.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void Seed(CounterSite& site, const Scenario& s) {
  const int64_t n = static_cast<int64_t>(s.visitors.size());
  site.Exec(
      "UPDATE PAGE_TB SET TOTAL = ?1, TODAY = ?2, TOMONTH = ?3, DAYMAX = ?4, THEDAY = ?5, "
      "MONTHMAX = ?6, THEMONTH = ?7, DATETEMP = ?8",
      {Value(int64_t{40} + n), Value(n), Value(int64_t{12} + n), Value(int64_t{9}),
       Value(Date::FromYmd(2026, 2, 14)), Value(int64_t{30}), Value("2026/2"), Value(s.counted)});
  for (const char* ip : s.visitors) {
    site.Exec("INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES (?1, ?2, ?3)",
              {Value(ip), Value(s.counted), Value(TimeOfDay::FromHms(8, 30, 0))});
  }
}

class EngineFaultTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    Seed(site_, GetParam());
    site_.SaveCopy();
    before_ = site_.State();
    // The clean run: what a request answers and leaves when nothing fails.
    auto host = site_.MakeHost(site_.engine());
    const web::HttpReply reply = Get(*host);
    ASSERT_EQ(reply.status, 200);
    clean_body_ = reply.body;
    after_ = site_.State();
    site_.RestoreCopy();
  }

  web::HttpReply Get(CounterSite::Host& host) {
    return host.Get(GetParam().target, GetParam().client);
  }

  void ExpectNoPasswordLogged(const CounterSite::Host& host) {
    for (const std::string& line : host.log.lines()) {
      EXPECT_EQ(line.find(kSitePassword), std::string::npos) << line;
    }
  }

  // Runs the loop; returns how many runs had a fault injected. A kBusy
  // failure is answered 503 with Retry-After, any other 500.
  int FaultPoints(Mode mode, ErrorCode code = ErrorCode::kDatabase) {
    const int error_status = code == ErrorCode::kBusy ? 503 : 500;
    const std::string error_page = web::StatusReply(error_status).body;
    int survived = 0;
    for (int64_t n = 1; n < 10000; ++n) {
      site_.RestoreCopy();
      auto failing = std::make_shared<FailingEngine>(site_.engine());
      auto host = site_.MakeHost(failing);  // a new process: nothing pooled yet
      failing->FailAt(n, mode, code);
      const web::HttpReply reply = Get(*host);
      failing->Disarm();
      const std::string where = "call " + std::to_string(n) + " (" + failing->first_failed() + ")";
      SCOPED_TRACE(where);
      if (!failing->injected()) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, clean_body_);
        EXPECT_EQ(site_.State(), after_);
        std::printf("[ faults   ] %s, %s%s: %lld fault points, %d survived by the host\n",
                    GetParam().name, mode == Mode::kOnce ? "once" : "persistent",
                    code == ErrorCode::kBusy ? ", busy" : "", static_cast<long long>(n - 1),
                    survived);
        return static_cast<int>(n - 1);
      }
      EXPECT_EQ(site_.IntegrityCheck(), "ok");
      if (reply.status == 200) {
        ++survived;
        EXPECT_EQ(reply.body, clean_body_) << "a success with another answer";
        EXPECT_EQ(site_.State(), after_) << "a success that stored something else";
      } else {
        EXPECT_EQ(reply.status, error_status);
        EXPECT_EQ(reply.body, error_page);
        if (code == ErrorCode::kBusy) {
          EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(),
                              std::pair<std::string, std::string>("Retry-After", "1")),
                    reply.headers.end());
        }
        EXPECT_EQ(site_.State(), before_) << "a failed request left part of its work";
      }
      // The next request; after a success it repeats a request already done,
      // which stores nothing more.
      const web::HttpReply next = Get(*host);
      EXPECT_EQ(next.status, 200) << "the next request fails after the fault";
      if (reply.status != 200) {
        EXPECT_EQ(next.body, clean_body_);
      }
      EXPECT_EQ(site_.State(), after_);
      EXPECT_EQ(site_.IntegrityCheck(), "ok");
      ExpectNoPasswordLogged(*host);
      if (::testing::Test::HasFailure()) return static_cast<int>(n);
    }
    ADD_FAILURE() << "the scenario never ran to its end";
    return 0;
  }

  CounterSite site_;
  std::string before_, after_, clean_body_;
};

TEST_P(EngineFaultTest, EveryFailureOnceLeavesAllOrNothing) {
  EXPECT_GT(FaultPoints(Mode::kOnce), 5);
}

TEST_P(EngineFaultTest, EveryFailureFromThenOnLeavesAllOrNothing) {
  EXPECT_GT(FaultPoints(Mode::kPersistent), 5);
}

TEST_P(EngineFaultTest, EveryLockTimeoutIsRetryLaterAndLeavesAllOrNothing) {
  EXPECT_GT(FaultPoints(Mode::kOnce, ErrorCode::kBusy), 5);
}

TEST_P(EngineFaultTest, TheCleanRunDoesWhatTheScenarioSays) {
  const Scenario& s = GetParam();
  const bool writes =
      std::string(s.target) == kPlainCall &&
      std::find(s.visitors.begin(), s.visitors.end(), std::string(s.client)) == s.visitors.end();
  EXPECT_EQ(before_ != after_, writes) << before_ << "->\n" << after_;
  if (s.counted != kToday && writes) {
    EXPECT_EQ(after_.find("10.0.0.1"), std::string::npos) << "yesterday's visitors are purged";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineFaultTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace kq::testing
