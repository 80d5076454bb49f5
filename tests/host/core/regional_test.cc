/*
 * Checks how regional settings turn dates, times, numbers and percentages into text, and how they
 * read dates back. Create takes a date form and a time form, falls back on defaults when they are
 * left out, and throws Error for a form whose output could not be read back. For the forms tried,
 * ParseDate must return the very day FormatDate wrote, and under the default form it must give
 * nullopt for text that form would not write.
 */
#include "host/core/regional.h"

#include <gtest/gtest.h>

#include "host/core/error.h"

namespace kq {
namespace {

TEST(RegionalTest, DefaultForms) {
  const auto r = RegionalSettings::Create();
  struct Case {
    const char* id;
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {"date.1", Date::FromYmd(2026, 12, 22), "2026/12/22"},
      {"date.2", Date::FromYmd(2003, 1, 5), "2003/1/5"},
      {"time.1", TimeOfDay::FromHms(9, 5, 7), "9:05:07"},
      {"time.2", TimeOfDay::FromHms(0, 0, 0), "0:00:00"},
      {"time.3", TimeOfDay::FromHms(23, 59, 59), "23:59:59"},
      {"num.1", 0, "0"},
      {"num.2", 1234567, "1234567"},
      {"num.3", -5, "-5"},
      {"num.4", 2.5, "2.5"},
      {"num.5", 3.0, "3"},
      {"text.1", "a'b", "a'b"},
      {"empty.1", Value(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Text(c.v), c.want) << c.id;
}

TEST(RegionalTest, Percent) {
  const auto r = RegionalSettings::Create();
  EXPECT_EQ(r.FormatPercent(1.0 / 3.0), "33%");
  EXPECT_EQ(r.FormatPercent(1.0), "100%");
  EXPECT_EQ(r.FormatPercent(0.0), "0%");
  EXPECT_EQ(r.FormatPercent(2.0 / 3.0), "67%");
  // 12.5 is an exact tie, since 0.125 has an exact binary form: it goes away from zero to 13,
  // where rounding half to even would give 12.
  EXPECT_EQ(r.FormatPercent(0.125), "13%");
  EXPECT_EQ(r.FormatPercent(-1.0 / 3.0), "-33%");
  // -0.1 percent rounds to zero and the minus sign must go with it, so the text is not "-0%".
  EXPECT_EQ(r.FormatPercent(-0.001), "0%");
  EXPECT_EQ(r.FormatPercent(12.5), "1250%");
}

TEST(RegionalTest, FormsThatCannotBeReadBackAreRefused) {
  // Without separators, "yyyyMd" would write both 11 January and 1 November 2026 as 2026111;
  // "yyyyMMdd" below is accepted because its fixed widths keep the fields apart.
  for (const char* bad : {"yy/M/d", "yyyyMd", "Mdyyyy", "M/d", "yyyy/M/d/d", "yyyy#M#d", "yyyy'M'd",
                          "yyyy/MMM/d", "yyyy-1-M-d", "dddd yyyy M"}) {
    EXPECT_THROW(RegionalSettings::Create(bad), Error) << bad;
  }
  for (const char* good :
       {"yyyy/M/d", "yyyy-MM-dd", "d.M.yyyy", "yyyyMMdd", "MM/dd/yyyy", "yyyy年M月d日"}) {
    EXPECT_NO_THROW(RegionalSettings::Create(good)) << good;
  }
  EXPECT_THROW(RegionalSettings::Create("yyyy/M/d", "h:mm tt"), Error);
}

TEST(RegionalTest, EveryDayOfSeveralYearsReadsBack) {
  for (const char* form : {"yyyy/M/d", "d.M.yyyy", "yyyyMMdd"}) {
    const auto r = RegionalSettings::Create(form);
    // Steps the day count itself, so month ends and the leap days of 2000 and 2004 are all
    // visited.
    for (Date d = Date::FromYmd(1999, 1, 1); d <= Date::FromYmd(2004, 12, 31); d.days++) {
      ASSERT_EQ(r.ParseDate(r.FormatDate(d)), d) << form << " " << r.FormatDate(d);
    }
  }
}

TEST(RegionalTest, ParseRejectsWhatTheFormCannotHaveWritten) {
  const auto r = RegionalSettings::Create();
  // The default form writes no leading zeros, so "2026/02/3" is refused although it names a real
  // day.
  for (const char* bad : {"", "2026/13/1", "2026/2/30", "2026/02/3", "2026/1/5 ", "26/1/5",
                          "2026-1-5", "2026/1/5/", "2026/1/", "20260/1/5", "2026/123/1"}) {
    EXPECT_EQ(r.ParseDate(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(r.ParseDate("2024/2/29"), Date::FromYmd(2024, 2, 29));
}

}  // namespace
}  // namespace kq
