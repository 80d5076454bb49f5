// The visit check: first visit of a day, new visitor, known visitor.
#include <gtest/gtest.h>

#include "host/ado/ado.h"
#include "host/pg/pg_engine.h"
#include "pages/counter_fixture.h"

namespace kq::testing {
namespace {

// The link for an address already counted today, which opens a new window. A visit that is counted
// gets kSameWindowSnippet instead, without the target. Both spell out a TODAY and a TOTAL of 1.
constexpr char kNewWindowSnippet[] =
    "<a target=_blank href=KQ_Counter/Default?WCI=VIEW><font style='font-size:12px'>今日访问人数: "
    "1<br>总访问人次: 1</font></a>";
constexpr char kSameWindowSnippet[] =
    "<a href=KQ_Counter/Default?WCI=VIEW><font style='font-size:12px'>今日访问人数: "
    "1<br>总访问人次: 1</font></a>";

class VisitCheckTest : public CounterFixture {};

// The second visit, six hours later on the same day, is recognised by its address: the counts stay
// at 1 and no second visitor row is added.
TEST_P(VisitCheckTest, FirstThenRepeatVisitor) {
  const auto first = Visit("192.0.2.7", At(2026, 12, 22));
  ASSERT_FALSE(first.error) << first.error_message;
  EXPECT_EQ(first.body, kSameWindowSnippet);

  const auto again = Visit("192.0.2.7", At(2026, 12, 22, 18));
  ASSERT_FALSE(again.error) << again.error_message;
  EXPECT_EQ(again.body, kNewWindowSnippet);
  EXPECT_EQ(Visitors().size(), 1u);
  EXPECT_EQ(PageRow()["TOTAL"], Value(1));
}

// The first visit runs in write mode to store the address. The repeat then succeeds in read mode,
// so this path must do without writing.
TEST_P(VisitCheckTest, KnownVisitorNeedsNoWriteLock) {
  ASSERT_FALSE(Visit("192.0.2.7", At(2026, 12, 22)).error);
  const auto again = Run("", "192.0.2.7", At(2026, 12, 22), ado::AccessMode::kRead);
  ASSERT_FALSE(again.error) << again.error_message;
  EXPECT_EQ(again.body, kNewWindowSnippet);
  // A new visitor does need it.
  const auto other = Run("", "192.0.2.8", At(2026, 12, 22), ado::AccessMode::kRead);
  ASSERT_TRUE(other.error);
  EXPECT_EQ(*other.error, ErrorCode::kNeedWriteLock);
}

TEST_P(VisitCheckTest, FirstVisitOfADayPurgesEveryOtherDay) {
  AddVisitor("10.0.0.1", Date::FromYmd(2026, 12, 20));
  AddVisitor("10.0.0.2", Date::FromYmd(2026, 12, 21));
  AddVisitor("10.0.0.3", Date::FromYmd(2026, 12, 25));  // after today: purged too
  const auto result = Visit("10.0.0.1", At(2026, 12, 22));
  ASSERT_FALSE(result.error) << result.error_message;
  const auto visitors = Visitors();
  ASSERT_EQ(visitors.size(), 1u);
  EXPECT_EQ(visitors[0].ip, "10.0.0.1");
  EXPECT_EQ(visitors[0].vdate, Value(Date::FromYmd(2026, 12, 22)));
}

TEST_P(VisitCheckTest, NewVisitorKeepsTodaysRows) {
  AddVisitor("10.0.0.1", Date::FromYmd(2026, 12, 22));
  // A DATETEMP equal to the visit's date marks the day as already begun, so TODAY goes from 1 to 2
  // instead of restarting at 1.
  SetPageRow({{"TOTAL", 1}, {"TODAY", 1}, {"DATETEMP", Value(Date::FromYmd(2026, 12, 22))}});
  ASSERT_FALSE(Visit("10.0.0.2", At(2026, 12, 22)).error);
  EXPECT_EQ(Visitors().size(), 2u);
  EXPECT_EQ(PageRow()["TODAY"], Value(2));
}

TEST_P(VisitCheckTest, AddressIsMatchedExactlyAndSafely) {
  AddVisitor("10.0.0.1", Date::FromYmd(2026, 12, 22));
  SetPageRow({{"TOTAL", 1}, {"TODAY", 1}, {"DATETEMP", Value(Date::FromYmd(2026, 12, 22))}});
  int total = 1;
  const std::vector<std::string> addresses = {"10.0.0.10",
                                              "10.0.0.",
                                              "' OR '1'='1",
                                              "10.0.0.1' --",
                                              "x'; Delete From TEMP_TB; --",
                                              std::string("10.0.0.1\0x", 10),
                                              "FE80::1",
                                              "fe80::1"};
  for (const std::string& addr : addresses) {
    SCOPED_TRACE(addr);
    const auto result = Visit(addr, At(2026, 12, 22));
    if (GetParam() == EngineKind::kPostgres && addr.find('\0') != std::string::npos) {
      // PostgreSQL's texts cannot hold NUL: refused, nothing counted.
      ASSERT_TRUE(result.error);
      EXPECT_EQ(PageRow()["TOTAL"], Value(total));
      continue;
    }
    ASSERT_FALSE(result.error) << result.error_message;
    if (addr == "fe80::1") {
      // Addresses compare ignoring letter case: the same as FE80::1.
      EXPECT_NE(result.body.find("target=_blank"), std::string::npos);
      continue;
    }
    ++total;
    EXPECT_EQ(PageRow()["TOTAL"], Value(total));
  }
  // The row added at the start plus the counted addresses: seven of the eight on the file engine,
  // as fe80::1 repeats FE80::1, and six on PostgreSQL, which also refuses the text with the NUL.
  EXPECT_EQ(Visitors().size(), GetParam() == EngineKind::kPostgres ? 7u : 8u);
}

TEST_P(VisitCheckTest, SessionHoldsTheLastRecordSetClosed) {
  ASSERT_FALSE(Visit("10.0.0.1", At(2026, 12, 22)).error);
  // The cast gives null if the session value is missing or of another type, hence the assertion
  // before rs is used.
  auto rs = std::dynamic_pointer_cast<ado::Recordset>(host_->SessionValue("RST"));
  ASSERT_NE(rs, nullptr);
  EXPECT_FALSE(rs->IsOpen());
}

TEST_P(VisitCheckTest, MissingDatabaseFails) {
  std::filesystem::remove(folder_ / "derediz.mdb");
  // database_ is set only for PostgreSQL, where the tables live in a schema that removing the file
  // would not touch.
  if (database_ != nullptr) {
    RunSql(database_->url(), "DROP SCHEMA " + pg::SchemaName(".") + " CASCADE");
  }
  const auto result = Visit("10.0.0.1", At(2026, 12, 22));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, ErrorCode::kNotFound);
  // The failed visit must not create the file anew, and its message must not reveal the password.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "derediz.mdb"));
  EXPECT_EQ(result.error_message.find(kTestPassword), std::string::npos);
}

}  // namespace
KQ_ON_EVERY_ENGINE(VisitCheckTest);

}  // namespace kq::testing
