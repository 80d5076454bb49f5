// Fault injection: the first visit of a new day as one unit of work (the
// counter's reads, the purge, the new visitor row, the page row's update),
// with the engine failing its 1st, 2nd, 3rd ... call in turn. Every failed run
// must leave the database exactly as it was; the run with no failure commits
// all of it. On each engine (skipped on PostgreSQL without a server).
#include <gtest/gtest.h>

#include "ado_fixture.h"
#include "support/failing_engine.h"

namespace kq::ado::testing {
namespace {

class FaultInjectionTest : public EnginesFixture {
 protected:
  const Date today_ = Date::FromYmd(2026, 12, 22);

  void FirstVisitOfTheDay(Provider& provider) {
    auto work = provider.BeginWork(AccessMode::kWrite);
    auto open = [&](const std::string& sql) {
      auto rs = std::make_shared<Recordset>(work);
      rs->Open(sql, conn());
      return rs;
    };
    std::string today = "#";
    today += regional_.FormatDate(today_);
    today += '#';
    auto rs = open("Select * From TEMP_TB Where VDATE = " + today);
    ASSERT_EQ(rs->AbsolutePosition(), -1);
    rs->Close();
    rs = open("Select Count(*) AS RECNUM From TEMP_TB");
    ASSERT_TRUE(Gt(rs->Field("RECNUM"), Value(0)));
    rs->Close();
    auto connection = std::make_shared<Connection>(work);
    connection->Open(conn());
    Command purge(work);
    purge.ActiveConnection(connection);
    purge.CommandText = "Delete From TEMP_TB Where VDATE <> " + today;
    purge.Execute();
    rs = open("Select * From TEMP_TB");
    rs->AddNew();
    rs->SetField("IP", Value("198.51.100.7"));
    rs->SetField("VDATE", today_);
    rs->SetField("VTIME", TimeOfDay::FromHms(0, 0, 1));
    rs->Update();
    rs->Close();
    rs = open("Select * From PAGE_TB Where PAGENAME = 'default.asp'");
    rs->SetField("TOTAL", AddOne(rs->Field("TOTAL")));
    rs->SetField("DATETEMP", today_);
    rs->Update();
    rs->Close();
    work->Commit();
  }

  // "old" or "new" when the database holds all of one state, else "mixed".
  std::string State() {
    auto work = provider_->BeginWork(AccessMode::kRead);
    auto rs = Open(work, "Select * From PAGE_TB");
    const Value total = rs->Field("TOTAL");
    const int64_t visitors = VisitorCount();
    if (total == Value(0) && rs->Field("DATETEMP").IsEmpty() && visitors == 3) return "old";
    if (total == Value(1) && rs->Field("DATETEMP") == Value(today_) && visitors == 1) {
      return "new";
    }
    return "mixed";
  }
};

TEST_P(FaultInjectionTest, EveryFailureLeavesAllOrNothing) {
  AddVisitors(3, Date::FromYmd(2026, 12, 21));
  auto failing = std::make_shared<kq::testing::FailingEngine>(active_);
  int64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    Provider provider(regional_, failing);  // a fresh pool: each run connects anew
    failing->FailAt(n);
    try {
      FirstVisitOfTheDay(provider);
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("(injected)"), std::string::npos) << e.what();
    }
    if (!failing->injected()) break;
    ASSERT_EQ(State(), "old");
  }
  EXPECT_GT(n, 10);  // the scenario did reach the engine many times
  EXPECT_EQ(State(), "new");
}

KQ_ADO_ON_EVERY_ENGINE(FaultInjectionTest);

}  // namespace
}  // namespace kq::ado::testing
