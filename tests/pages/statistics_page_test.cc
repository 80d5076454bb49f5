// The statistics page, whole and byte for byte, for a table of database states.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pages/counter_fixture.h"
#include "pages/default.h"

namespace kq::testing {
namespace {

// Drops one final newline only; the rest of the golden text takes part in the comparison byte for
// byte.
std::string ReadGolden(const char* name) {
  std::string text = ReadText(std::string(KQ_SOURCE_DIR) + "/tests/pages/golden/" + name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Replaces each @KEY@ in a template. The closing @ keeps the key TODAY from matching inside
// @TODAYW@. Keys are filled in map order over the same text, so a value that holds the marker of a
// later key is changed too.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    const std::string marker = "@" + key + "@";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      text.replace(at, marker.size(), value);
      // Goes on behind the inserted value: a value holding its own marker would otherwise be
      // replaced without end.
      at += value.size();
    }
  }
  return text;
}

// The expected page: the golden page with the fields of a case filled in.
std::string ExpectedPage(std::map<std::string, std::string> fields,
                         const std::vector<std::map<std::string, std::string>>& rows) {
  // The rows are joined with nothing between them, and no rows give an empty text for @ROWS@.
  std::string row_text;
  for (const auto& row : rows) row_text += Fill(ReadGolden("visitor_row.html"), row);
  const auto credits = pages::DefaultCredits();
  fields["ROWS"] = row_text;
  fields["CREDIT_TARGET"] = credits.link_target;
  fields["CREDIT_TEXT"] = credits.link_text;
  fields["CREDIT_LINE"] = credits.line;
  return Fill(ReadGolden("statistics_page.html"), fields);
}

const Value kNull;
Value D(int y, unsigned m, unsigned d) { return Date::FromYmd(y, m, d); }

// One database state: the id names it in failure messages, and the row holds only the columns laid
// over the base row that the test writes first.
struct PageCase {
  const char* id;
  Row row;
  std::map<std::string, std::string> want;  // cells that differ from the fresh page
};

class StatisticsPageTest : public CounterFixture {};

TEST_P(StatisticsPageTest, WholePageForEachState) {
  // A fresh database viewed on 2026/12/22, counting since 2026/1/1.
  const std::map<std::string, std::string> fresh = {
      {"DATE", "2026/12/22"}, {"FIRSTDAY", "2026/1/1"}, {"DAYS", "355"},  {"TOTAL", "0"},
      {"AVERAGE", "0"},       {"TODAYW", "0%"},         {"TODAY", "0"},   {"THEDAY", ""},
      {"DAYMAX", "0"},        {"MONTHW", "0%"},         {"TOMONTH", "0"}, {"THEMONTH", ""},
      {"MONTHMAX", "0"}};
  // From 2026/1/1 to 2026/12/22 is 355 days. The average is TOTAL over the days: 100 over 3 gives
  // 33, over -3 gives -33, and with 0 days or no first day it is 0. A percentage is a count over
  // its record, rounded to the nearest: 1 of 3 is 33%, 2 of 3 is 67%, and a record of 0 gives 0%
  // even for a count of 2. THEMONTH is stored text, so markup in it must come out escaped.
  const PageCase cases[] = {
      {"fresh", {}, {}},
      {"firstday-today",
       {{"FIRSTDAY", D(2026, 12, 22)}, {"TOTAL", 7}},
       {{"FIRSTDAY", "2026/12/22"}, {"DAYS", "0"}, {"TOTAL", "7"}, {"AVERAGE", "0"}}},
      {"firstday-yesterday",
       {{"FIRSTDAY", D(2026, 12, 21)}, {"TOTAL", 7}},
       {{"FIRSTDAY", "2026/12/21"}, {"DAYS", "1"}, {"TOTAL", "7"}, {"AVERAGE", "7"}}},
      {"average-33",
       {{"FIRSTDAY", D(2026, 12, 19)}, {"TOTAL", 100}},
       {{"FIRSTDAY", "2026/12/19"}, {"DAYS", "3"}, {"TOTAL", "100"}, {"AVERAGE", "33"}}},
      {"firstday-later",
       {{"FIRSTDAY", D(2026, 12, 25)}, {"TOTAL", 100}},
       {{"FIRSTDAY", "2026/12/25"}, {"DAYS", "-3"}, {"TOTAL", "100"}, {"AVERAGE", "-33"}}},
      {"firstday-empty",
       {{"FIRSTDAY", kNull}, {"TOTAL", 100}},
       {{"FIRSTDAY", ""}, {"DAYS", ""}, {"TOTAL", "100"}, {"AVERAGE", "0"}}},
      {"today-zero",
       {{"TODAY", 0}, {"DAYMAX", 5}, {"THEDAY", D(2026, 12, 2)}},
       {{"TODAYW", "0%"}, {"DAYMAX", "5"}, {"THEDAY", "2026/12/2"}}},
      {"one-of-three",
       {{"TODAY", 1},
        {"DAYMAX", 3},
        {"THEDAY", D(2026, 3, 4)},
        {"TOMONTH", 2},
        {"MONTHMAX", 3},
        {"THEMONTH", "2026/3"}},
       {{"TODAYW", "33%"},
        {"TODAY", "1"},
        {"DAYMAX", "3"},
        {"THEDAY", "2026/3/4"},
        {"MONTHW", "67%"},
        {"TOMONTH", "2"},
        {"MONTHMAX", "3"},
        {"THEMONTH", "2026/3"}}},
      {"at-record",
       {{"TODAY", 4}, {"DAYMAX", 4}, {"TOMONTH", 9}, {"MONTHMAX", 9}},
       {{"TODAYW", "100%"},
        {"TODAY", "4"},
        {"DAYMAX", "4"},
        {"MONTHW", "100%"},
        {"TOMONTH", "9"},
        {"MONTHMAX", "9"}}},
      {"daymax-zero-with-count",
       {{"TODAY", 2}, {"DAYMAX", 0}, {"TOMONTH", 2}},
       {{"TODAYW", "0%"}, {"TODAY", "2"}, {"TOMONTH", "2"}}},
      {"hostile-texts",
       {{"THEMONTH", "<script>alert('x')</script>&"}},
       {{"THEMONTH", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The cases share one database, so every column that a case can set goes back to the base
    // state first; otherwise the DAYMAX of 5 from today-zero would reach later cases.
    SetPageRow({{"FIRSTDAY", D(2026, 1, 1)},
                {"TOTAL", 0},
                {"TODAY", 0},
                {"TOMONTH", 0},
                {"DAYMAX", 0},
                {"THEDAY", kNull},
                {"MONTHMAX", 0},
                {"THEMONTH", kNull}});
    SetPageRow(c.row);
    auto fields = fresh;
    // A cell not named in `want` must keep its fresh value, so each case also checks that its
    // columns leave the other cells alone.
    for (const auto& [k, v] : c.want) fields[k] = v;
    const auto result = View(At(2026, 12, 22, 10));
    ASSERT_FALSE(result.error) << result.error_message;
    EXPECT_TRUE(result.ended);
    EXPECT_EQ(result.body, ExpectedPage(fields, {}));
  }
}

// The rows must come in the order they were added, which no sorting by date and time gives:
// 9:05:07 stands before 23:59:59 of the same day, yet the day before comes last. Hours have no
// leading zero, minutes and seconds do.
TEST_P(StatisticsPageTest, VisitorRowsInStoredOrderEscaped) {
  AddVisitor("10.0.0.2", Date::FromYmd(2026, 12, 22), TimeOfDay::FromHms(9, 5, 7));
  AddVisitor("2001:db8::1", Date::FromYmd(2026, 12, 22), TimeOfDay::FromHms(23, 59, 59));
  AddVisitor("<img src=x onerror=\"a&b\">", Date::FromYmd(2026, 12, 21), TimeOfDay{});
  const auto result = View(At(2026, 12, 22, 10));
  ASSERT_FALSE(result.error) << result.error_message;
  std::map<std::string, std::string> fields = {
      {"DATE", "2026/12/22"}, {"FIRSTDAY", "2026/1/1"}, {"DAYS", "355"},  {"TOTAL", "0"},
      {"AVERAGE", "0"},       {"TODAYW", "0%"},         {"TODAY", "0"},   {"THEDAY", ""},
      {"DAYMAX", "0"},        {"MONTHW", "0%"},         {"TOMONTH", "0"}, {"THEMONTH", ""},
      {"MONTHMAX", "0"}};
  EXPECT_EQ(
      result.body,
      ExpectedPage(fields, {{{"VDATE", "2026/12/22"}, {"VTIME", "9:05:07"}, {"IP", "10.0.0.2"}},
                            {{"VDATE", "2026/12/22"}, {"VTIME", "23:59:59"}, {"IP", "2001:db8::1"}},
                            {{"VDATE", "2026/12/21"},
                             {"VTIME", "0:00:00"},
                             {"IP", "&lt;img src=x onerror=&quot;a&amp;b&quot;&gt;"}}}));
}

// The added row has a TOTAL of 99, so a 0 in the total cell shows that the page neither sums the
// rows nor takes the last one.
TEST_P(StatisticsPageTest, FirstPageRowIsShown) {
  AddPageRow({{"PAGENAME", "other.asp"}, {"TOTAL", 99}});
  const auto result = View(At(2026, 12, 22));
  ASSERT_FALSE(result.error) << result.error_message;
  EXPECT_NE(result.body.find("总访问数：</td><td width='300'>0</td>"), std::string::npos);
}

// The view must fail before it writes: even the start of a page in the body would break the last
// check.
TEST_P(StatisticsPageTest, NoPageRowIsAnErrorWithNothingWritten) {
  DeletePageRows();
  const auto result = View(At(2026, 12, 22));
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, ErrorCode::kNoCurrentRow);
  EXPECT_EQ(result.body, "");
}

}  // namespace
KQ_ON_EVERY_ENGINE(StatisticsPageTest);

}  // namespace kq::testing
