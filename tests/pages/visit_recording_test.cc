// The page row through every path of the visit recording, on a real database.
#include <gtest/gtest.h>

#include "pages/counter_fixture.h"

namespace kq::testing {
namespace {

// The empty column value, as a starting state and as an expected result. Adding a visit to an
// empty counter leaves it empty, and an empty record is not replaced: in empty-records-new-day
// TODAY becomes 1 while DAYMAX and THEDAY stay empty.
const Value kNull;
Value D(int y, unsigned m, unsigned d) { return Date::FromYmd(y, m, d); }

// One visit as a before and after picture of the page row. The visitor's address is not part of
// the case; the loop derives it from the case's position.
struct RecordingCase {
  const char* id;
  // Columns not named here keep what the case before left behind. The first case names none and
  // relies on the row as SetUp stored it, so it has to stay first.
  Row before;     // page-row columns set before the visit
  // Most cases use noon; new-year and leap-day use the first and the last second of a day, to pin
  // down that the date alone decides.
  Instant today;  // the visit's instant
  // A record moves when the new count passes it. With DAYMAX 7, a TODAY going from 7 to 8 sets
  // DAYMAX to 8 and THEDAY to the visit's date, while one going from 2 to 3 leaves both. MONTHMAX
  // and THEMONTH follow TOMONTH in the same way, with the month stored as text such as 2026/12.
  Row after;      // every counter column afterwards
};

class VisitRecordingTest : public CounterFixture {};

// TOTAL goes up by one. TODAY goes up if DATETEMP is the visit's date and otherwise restarts at 1,
// even if DATETEMP is later. TOMONTH goes up if DATETEMP lies in the same month of the same year:
// from 2026/12/21 to 2026/12/22 it goes from 20 to 21, but from 2025/5/10 to 2026/5/10 it drops
// from 40 to 1. An empty DATETEMP restarts both. DATETEMP ends as the visit's date.
TEST_P(VisitRecordingTest, PageRowFollowsTheTableOfEffects) {
  // Counters: TOTAL TODAY TOMONTH DAYMAX THEDAY MONTHMAX THEMONTH DATETEMP.
  const RecordingCase cases[] = {
      {"first-visit-fresh-row",
       {},
       At(2026, 12, 22),
       {{"TOTAL", 1},
        {"TODAY", 1},
        {"TOMONTH", 1},
        {"DAYMAX", 1},
        {"THEDAY", D(2026, 12, 22)},
        {"MONTHMAX", 1},
        {"THEMONTH", "2026/12"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"same-day-below-record",
       {{"TOTAL", 10},
        {"TODAY", 2},
        {"TOMONTH", 5},
        {"DAYMAX", 7},
        {"THEDAY", D(2026, 12, 1)},
        {"MONTHMAX", 9},
        {"THEMONTH", "2026/11"},
        {"DATETEMP", D(2026, 12, 22)}},
       At(2026, 12, 22),
       {{"TOTAL", 11},
        {"TODAY", 3},
        {"TOMONTH", 6},
        {"DAYMAX", 7},
        {"THEDAY", D(2026, 12, 1)},
        {"MONTHMAX", 9},
        {"THEMONTH", "2026/11"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"same-day-new-day-record",
       {{"TOTAL", 10},
        {"TODAY", 7},
        {"TOMONTH", 8},
        {"DAYMAX", 7},
        {"THEDAY", D(2026, 12, 1)},
        {"MONTHMAX", 9},
        {"THEMONTH", "2026/11"},
        {"DATETEMP", D(2026, 12, 22)}},
       At(2026, 12, 22),
       {{"TOTAL", 11},
        {"TODAY", 8},
        {"TOMONTH", 9},
        {"DAYMAX", 8},
        {"THEDAY", D(2026, 12, 22)},
        {"MONTHMAX", 9},
        {"THEMONTH", "2026/11"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"same-day-month-record",
       {{"TOTAL", 10},
        {"TODAY", 2},
        {"TOMONTH", 9},
        {"DAYMAX", 7},
        {"THEDAY", D(2026, 12, 1)},
        {"MONTHMAX", 9},
        {"THEMONTH", "2026/11"},
        {"DATETEMP", D(2026, 12, 22)}},
       At(2026, 12, 22),
       {{"TOTAL", 11},
        {"TODAY", 3},
        {"TOMONTH", 10},
        {"DAYMAX", 7},
        {"THEDAY", D(2026, 12, 1)},
        {"MONTHMAX", 10},
        {"THEMONTH", "2026/12"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"new-day-same-month",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 20},
        {"DAYMAX", 5},
        {"THEDAY", D(2026, 12, 21)},
        {"MONTHMAX", 40},
        {"THEMONTH", "2026/10"},
        {"DATETEMP", D(2026, 12, 21)}},
       At(2026, 12, 22),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 21},
        {"DAYMAX", 5},
        {"THEDAY", D(2026, 12, 21)},
        {"MONTHMAX", 40},
        {"THEMONTH", "2026/10"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"new-day-passes-month-record",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 40},
        {"DAYMAX", 5},
        {"THEDAY", D(2026, 12, 21)},
        {"MONTHMAX", 40},
        {"THEMONTH", "2026/10"},
        {"DATETEMP", D(2026, 12, 21)}},
       At(2026, 12, 22),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 41},
        {"DAYMAX", 5},
        {"THEDAY", D(2026, 12, 21)},
        {"MONTHMAX", 41},
        {"THEMONTH", "2026/12"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"new-month",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 40},
        {"DAYMAX", 5},
        {"THEDAY", D(2026, 11, 3)},
        {"MONTHMAX", 30},
        {"THEMONTH", "2026/10"},
        {"DATETEMP", D(2026, 11, 30)}},
       At(2026, 12, 1),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 1},
        {"DAYMAX", 5},
        {"THEDAY", D(2026, 11, 3)},
        {"MONTHMAX", 30},
        {"THEMONTH", "2026/10"},
        {"DATETEMP", D(2026, 12, 1)}}},
      {"same-month-next-year",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 40},
        {"DAYMAX", 5},
        {"THEDAY", D(2025, 5, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2025/4"},
        {"DATETEMP", D(2025, 5, 10)}},
       At(2026, 5, 10),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 1},
        {"DAYMAX", 5},
        {"THEDAY", D(2025, 5, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2025/4"},
        {"DATETEMP", D(2026, 5, 10)}}},
      {"new-year",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 40},
        {"DAYMAX", 9},
        {"THEDAY", D(2026, 12, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2026/3"},
        {"DATETEMP", D(2026, 12, 31)}},
       At(2027, 1, 1, 0, 0, 0),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 1},
        {"DAYMAX", 9},
        {"THEDAY", D(2026, 12, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2026/3"},
        {"DATETEMP", D(2027, 1, 1)}}},
      {"leap-day",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 40},
        {"DAYMAX", 9},
        {"THEDAY", D(2028, 2, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2028/1"},
        {"DATETEMP", D(2028, 2, 28)}},
       At(2028, 2, 29, 23, 59, 59),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 41},
        {"DAYMAX", 9},
        {"THEDAY", D(2028, 2, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2028/1"},
        {"DATETEMP", D(2028, 2, 29)}}},
      {"datetemp-empty",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 40},
        {"DAYMAX", 9},
        {"THEDAY", D(2026, 1, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2026/1"},
        {"DATETEMP", kNull}},
       At(2026, 12, 22),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 1},
        {"DAYMAX", 9},
        {"THEDAY", D(2026, 1, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2026/1"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"clock-went-back",
       {{"TOTAL", 50},
        {"TODAY", 5},
        {"TOMONTH", 40},
        {"DAYMAX", 9},
        {"THEDAY", D(2026, 12, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2026/3"},
        {"DATETEMP", D(2026, 12, 23)}},
       At(2026, 12, 22),
       {{"TOTAL", 51},
        {"TODAY", 1},
        {"TOMONTH", 41},
        {"DAYMAX", 9},
        {"THEDAY", D(2026, 12, 3)},
        {"MONTHMAX", 60},
        {"THEMONTH", "2026/3"},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"empty-counters-stay-empty",
       {{"TOTAL", kNull},
        {"TODAY", kNull},
        {"TOMONTH", kNull},
        {"DAYMAX", kNull},
        {"THEDAY", kNull},
        {"MONTHMAX", kNull},
        {"THEMONTH", kNull},
        {"DATETEMP", D(2026, 12, 22)}},
       At(2026, 12, 22),
       {{"TOTAL", kNull},
        {"TODAY", kNull},
        {"TOMONTH", kNull},
        {"DAYMAX", kNull},
        {"THEDAY", kNull},
        {"MONTHMAX", kNull},
        {"THEMONTH", kNull},
        {"DATETEMP", D(2026, 12, 22)}}},
      {"empty-records-new-day",
       {{"TOTAL", 3},
        {"TODAY", 2},
        {"TOMONTH", 2},
        {"DAYMAX", kNull},
        {"THEDAY", kNull},
        {"MONTHMAX", kNull},
        {"THEMONTH", kNull},
        {"DATETEMP", D(2026, 12, 21)}},
       At(2026, 12, 22),
       {{"TOTAL", 4},
        {"TODAY", 1},
        {"TOMONTH", 3},
        {"DAYMAX", kNull},
        {"THEDAY", kNull},
        {"MONTHMAX", kNull},
        {"THEMONTH", kNull},
        {"DATETEMP", D(2026, 12, 22)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    SetPageRow(c.before);
    // Subtracting the array from the address of c gives the case's index, so new-month, the
    // seventh case, visits from 10.0.0.6. Each case needs an address of its own: many share the
    // date 2026/12/22, and an address seen earlier that day would be taken for a known visitor and
    // not counted. c has to stay a reference, since a copy is not an element of the array.
    const auto result = Visit(std::string("10.0.0.") + std::to_string(&c - cases), c.today);
    ASSERT_FALSE(result.error) << result.error_message;
    Row row = PageRow();
    // Indexing the map inserts a default Value for a missing key, so row can't be const, and a
    // column PageRow doesn't read would compare as empty.
    for (const auto& [column, want] : c.after) EXPECT_EQ(row[column], want) << column;
    // Recording a visit must leave these two columns alone.
    EXPECT_EQ(row["FIRSTDAY"], Value(first_day_));
    EXPECT_EQ(row["PAGENAME"], Value("default.asp"));
    // In clock-went-back DATETEMP is 12/23 and the visit is on 12/22: it is counted as a new day
    // but leaves one warning. The other cases leave none.
    EXPECT_EQ(result.warnings.size(), std::string(c.id) == "clock-went-back" ? 1u : 0u);
  }
}

TEST_P(VisitRecordingTest, SnippetShowsTheCountsAsStored) {
  // DATETEMP is the visit's date and the address is new, so TODAY goes from 6 to 7 and TOTAL from
  // 41 to 42. The snippet must show the numbers after the update, not those read before it.
  SetPageRow({{"TOTAL", 41},
              {"TODAY", 6},
              {"DATETEMP", D(2026, 12, 22)},
              {"DAYMAX", 9},
              {"MONTHMAX", 9},
              {"TOMONTH", 6}});
  // Another visitor is already stored for today, so the new row comes second, at index 1 below.
  AddVisitor("10.1.1.1", Date::FromYmd(2026, 12, 22));
  const auto result = Visit("10.1.1.2", At(2026, 12, 22, 9, 5, 7));
  ASSERT_FALSE(result.error) << result.error_message;
  EXPECT_EQ(result.body,
            "<a href=KQ_Counter/Default?WCI=VIEW><font style='font-size:12px'>今日访问人数: "
            "7<br>总访问人次: 42</font></a>");
  const auto visitors = Visitors();
  ASSERT_EQ(visitors.size(), 2u);
  EXPECT_EQ(visitors[1].ip, "10.1.1.2");
  EXPECT_EQ(visitors[1].vdate, D(2026, 12, 22));
  EXPECT_EQ(visitors[1].vtime, Value(TimeOfDay::FromHms(9, 5, 7)));
}

TEST_P(VisitRecordingTest, NoPageRowFailsAndStoresNothing) {
  // Renaming the row leaves PAGE_TB with a row, but not with the default.asp one that the visit
  // needs.
  SetPageRow({{"PAGENAME", "other.asp"}});
  const auto result = Visit("10.1.1.3", At(2026, 12, 22));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.body, "");
  EXPECT_TRUE(Visitors().empty());  // one unit of work: the visitor row went too
}

// DB_ADD runs here with no Start before it, on a component made for this one call, and ends with
// kClosed. Both tables keep their state: no visitor row, and TOTAL still 0.
TEST_P(VisitRecordingTest, DbAddNamedDirectlyFails) {
  const auto result = Run("DB_ADD", "10.1.1.4", At(2026, 12, 22));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, ErrorCode::kClosed);
  EXPECT_TRUE(Visitors().empty());
  EXPECT_EQ(PageRow()["TOTAL"], Value(0));
}

}  // namespace
// The macro covers just the suite named here; another fixture class in this file would need a line
// of its own for its tests to run.
KQ_ON_EVERY_ENGINE(VisitRecordingTest);

}  // namespace kq::testing
