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
// On each engine: the site's database file, and the counter's schema on the
// PostgreSQL test server (skipped without one). A write on PostgreSQL takes
// the day and time from the server's clock, so its scenarios count from the
// real date, and the time of a visitor row written by the request is left
// out of what is compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "db/schema.h"
#include "faults/counter_site.h"
#include "host/http/message.h"
#include "host/pg/pg_engine.h"
#include "support/failing_engine.h"
#include "support/pg_support.h"

namespace kq::testing {
namespace {

using Mode = FailingEngine::Mode;

const Date kFileToday = Date::FromYmd(2026, 3, 5);
const TimeOfDay kSeedTime = TimeOfDay::FromHms(8, 30, 0);
constexpr char kPlainCall[] = "/KQ_Counter/Default";
constexpr char kStatisticsPage[] = "/KQ_Counter/Default?WCI=VIEW";

struct Scenario {
  const char* name;
  const char* target;
  const char* client;
  // The database before the request: the page row counted up to today less
  // `days_ago`, with these visitors on that day.
  int days_ago;
  std::vector<const char*> visitors;
};

const Scenario kScenarios[] = {
    {"first visit of a day, with a purge",
     kPlainCall,
     "198.51.100.7",
     1,
     {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
    {"new visitor", kPlainCall, "198.51.100.7", 0, {"10.0.0.1", "10.0.0.2"}},
    {"known visitor", kPlainCall, "198.51.100.7", 0, {"10.0.0.1", "198.51.100.7"}},
    {"statistics page", kStatisticsPage, "10.0.0.1", 0, {"10.0.0.1", "198.51.100.7"}},
};

enum class EngineKind { kFile, kPostgres };

// How gtest names a scenario in its listings.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// The stored counter a scenario runs on, written, read and put back through
// connections of its own, never the host's pool.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::shared_ptr<ado::Engine> engine() = 0;  // the host's real engine
  // SQL with ?1, ?2 ... bound to the values.
  virtual void Exec(const std::string& sql, const std::vector<Value>& values) = 0;
  virtual std::string State() = 0;
  virtual std::string IntegrityCheck() = 0;
  virtual void SaveCopy() = 0;
  virtual void RestoreCopy() = 0;
};

class FileStore final : public Store {
 public:
  explicit FileStore(CounterSite& site) : site_(site) {}
  std::shared_ptr<ado::Engine> engine() override { return site_.engine(); }
  void Exec(const std::string& sql, const std::vector<Value>& values) override {
    site_.Exec(sql, values);
  }
  std::string State() override { return site_.State(); }
  std::string IntegrityCheck() override { return site_.IntegrityCheck(); }
  void SaveCopy() override { site_.SaveCopy(); }
  void RestoreCopy() override { site_.RestoreCopy(); }

 private:
  CounterSite& site_;
};

// The counter of the site's folder KQ_Counter on a fresh test database; its
// copy is a pair of tables beside the counter's in its schema.
class PgStore final : public Store {
 public:
  PgStore(CounterSite& site, const std::string& url, Date first_day) : site_(site), database_(url) {
    pg::PgOptions options;
    options.url = database_.url();
    options.site_root = std::filesystem::canonical(site.root()).string();
    options.busy_timeout = std::chrono::milliseconds(200);
    engine_ = std::make_shared<pg::PgEngine>(options);
    path_ = (std::filesystem::path(options.site_root) / "KQ_Counter" / "derediz.mdb").string();
    engine_->CreateDatabase(path_, kSitePassword, db::SchemaSql(), db::InitialSql(), first_day);
  }
  std::shared_ptr<ado::Engine> engine() override { return engine_; }
  void Exec(const std::string& sql, const std::vector<Value>& values) override {
    std::string text = sql;
    std::replace(text.begin(), text.end(), '?', '$');
    ado::EngineConnection* connection = &Checker();
    auto statement = connection->Prepare(text);
    for (size_t i = 0; i < values.size(); ++i) statement->Bind(static_cast<int>(i + 1), values[i]);
    while (statement->Step()) {
    }
  }
  std::string State() override {
    ado::EngineConnection* connection = &Checker();
    std::string out;
    auto dump = [&](const std::string& sql, int time_column) {
      auto statement = connection->Prepare(sql);
      while (statement->Step()) {
        for (int i = 0; i < statement->ColumnCount(); ++i) {
          const Value v = statement->Column(i);
          if (i != 0) out += ' ';
          if (i == time_column && !(v == Value(kSeedTime))) {
            out += "(the server's time)";
          } else {
            out += v.IsEmpty() ? std::string("NULL") : site_.regional().Text(v);
          }
        }
        out += "\n";
      }
    };
    dump(
        "SELECT PAGENAME, TOTAL, TODAY, TOMONTH, DAYMAX, THEDAY, MONTHMAX, THEMONTH, DATETEMP, "
        "FIRSTDAY FROM PAGE_TB",
        -1);
    dump("SELECT IP, VDATE, VTIME FROM TEMP_TB ORDER BY IP, VDATE, VTIME", 2);
    return out;
  }
  // A schema has no file to damage: its page row is there, and readable.
  std::string IntegrityCheck() override {
    try {
      ado::EngineConnection* connection = &Checker();
      auto count = connection->Prepare("SELECT count(*) FROM PAGE_TB");
      if (!count->Step() || !(count->Column(0) == Value(int64_t{1}))) return "no page row";
      return "ok";
    } catch (const Error& e) {
      return std::string("error: ") + e.what();
    }
  }
  void SaveCopy() override {
    Run({"DROP TABLE IF EXISTS kq_saved_page", "DROP TABLE IF EXISTS kq_saved_temp",
         "CREATE TABLE kq_saved_page AS SELECT * FROM page_tb",
         "CREATE TABLE kq_saved_temp AS SELECT * FROM temp_tb"});
  }
  void RestoreCopy() override {
    Run({"DELETE FROM page_tb", "DELETE FROM temp_tb",
         "INSERT INTO page_tb OVERRIDING SYSTEM VALUE SELECT * FROM kq_saved_page",
         "INSERT INTO temp_tb OVERRIDING SYSTEM VALUE SELECT * FROM kq_saved_temp"});
  }

 private:
  // The store's own connection, kept between calls (outside a transaction
  // it holds no lock); opened anew once it lost its server.
  ado::EngineConnection& Checker() {
    if (checker_ == nullptr || checker_->InTransaction()) {
      checker_ = engine_->Connect(path_, kSitePassword);
    }
    return *checker_;
  }
  void Run(const std::vector<const char*>& statements) {
    ado::EngineConnection* connection = &Checker();
    for (const char* sql : statements) {
      auto statement = connection->Prepare(sql);
      while (statement->Step()) {
      }
    }
  }

  CounterSite& site_;
  PgTestDatabase database_;
  std::shared_ptr<pg::PgEngine> engine_;
  std::string path_;
  std::unique_ptr<ado::EngineConnection> checker_;
};

void Seed(Store& store, const Scenario& s, Date today) {
  const int64_t n = static_cast<int64_t>(s.visitors.size());
  const Date counted{today.days - s.days_ago};
  store.Exec(
      "UPDATE PAGE_TB SET TOTAL = ?1, TODAY = ?2, TOMONTH = ?3, DAYMAX = ?4, THEDAY = ?5, "
      "MONTHMAX = ?6, THEMONTH = ?7, DATETEMP = ?8",
      {Value(int64_t{40} + n), Value(n), Value(int64_t{12} + n), Value(int64_t{9}),
       Value(Date{today.days - 19}), Value(int64_t{30}), Value("2026/2"), Value(counted)});
  for (const char* ip : s.visitors) {
    store.Exec("INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES (?1, ?2, ?3)",
               {Value(ip), Value(counted), Value(kSeedTime)});
  }
}

class EngineFaultTest : public ::testing::TestWithParam<std::tuple<Scenario, EngineKind>> {
 protected:
  void SetUp() override {
    Date today = kFileToday;
    if (std::get<1>(GetParam()) == EngineKind::kPostgres) {
      KQ_REQUIRE_POSTGRES(url);
      // The server's clock decides a write's day: the host's clock agrees.
      const Instant now = SystemClock().Read();
      today = now.date;
      site_.SetClock(now);
      store_ = std::make_unique<PgStore>(site_, *url, Date{today.days - 60});
    } else {
      store_ = std::make_unique<FileStore>(site_);
    }
    Seed(*store_, scenario(), today);
    store_->SaveCopy();
    before_ = store_->State();
    // The clean run: what a request answers and leaves when nothing fails.
    auto host = site_.MakeHost(store_->engine());
    const web::HttpReply reply = Get(*host);
    ASSERT_EQ(reply.status, 200);
    clean_body_ = reply.body;
    after_ = store_->State();
    store_->RestoreCopy();
  }

  const Scenario& scenario() const { return std::get<0>(GetParam()); }

  web::HttpReply Get(CounterSite::Host& host) {
    return host.Get(scenario().target, scenario().client);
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
      store_->RestoreCopy();
      auto failing = std::make_shared<FailingEngine>(store_->engine());
      auto host = site_.MakeHost(failing);  // a new process: nothing pooled yet
      failing->FailAt(n, mode, code);
      const web::HttpReply reply = Get(*host);
      failing->Disarm();
      const std::string where = "call " + std::to_string(n) + " (" + failing->first_failed() + ")";
      SCOPED_TRACE(where);
      if (!failing->injected()) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, clean_body_);
        EXPECT_EQ(store_->State(), after_);
        std::printf("[ faults   ] %s%s, %s%s: %lld fault points, %d survived by the host\n",
                    scenario().name,
                    std::get<1>(GetParam()) == EngineKind::kPostgres ? " (PostgreSQL)" : "",
                    mode == Mode::kOnce ? "once" : "persistent",
                    code == ErrorCode::kBusy ? ", busy" : "", static_cast<long long>(n - 1),
                    survived);
        return static_cast<int>(n - 1);
      }
      EXPECT_EQ(store_->IntegrityCheck(), "ok");
      if (reply.status == 200) {
        ++survived;
        EXPECT_EQ(reply.body, clean_body_) << "a success with another answer";
        EXPECT_EQ(store_->State(), after_) << "a success that stored something else";
      } else {
        EXPECT_EQ(reply.status, error_status);
        EXPECT_EQ(reply.body, error_page);
        if (code == ErrorCode::kBusy) {
          EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(),
                              std::pair<std::string, std::string>("Retry-After", "1")),
                    reply.headers.end());
        }
        EXPECT_EQ(store_->State(), before_) << "a failed request left part of its work";
      }
      // The next request; after a success it repeats a request already done,
      // which stores nothing more.
      const web::HttpReply next = Get(*host);
      EXPECT_EQ(next.status, 200) << "the next request fails after the fault";
      if (reply.status != 200) {
        EXPECT_EQ(next.body, clean_body_);
      }
      EXPECT_EQ(store_->State(), after_);
      EXPECT_EQ(store_->IntegrityCheck(), "ok");
      ExpectNoPasswordLogged(*host);
      if (::testing::Test::HasFailure()) return static_cast<int>(n);
    }
    ADD_FAILURE() << "the scenario never ran to its end";
    return 0;
  }

  CounterSite site_;
  std::unique_ptr<Store> store_;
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
  const Scenario& s = scenario();
  const bool writes =
      std::string(s.target) == kPlainCall &&
      std::find(s.visitors.begin(), s.visitors.end(), std::string(s.client)) == s.visitors.end();
  EXPECT_EQ(before_ != after_, writes) << before_ << "->\n" << after_;
  if (s.days_ago != 0 && writes) {
    EXPECT_EQ(after_.find("10.0.0.1"), std::string::npos) << "yesterday's visitors are purged";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EngineFaultTest,
    ::testing::Combine(::testing::ValuesIn(kScenarios),
                       ::testing::Values(EngineKind::kFile, EngineKind::kPostgres)),
    [](const auto& info) {
      std::string name;
      for (const char* c = std::get<0>(info.param).name; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      }
      return name + (std::get<1>(info.param) == EngineKind::kPostgres ? "_Postgres" : "_File");
    });

}  // namespace
}  // namespace kq::testing
