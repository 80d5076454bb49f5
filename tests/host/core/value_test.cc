/*
 * Checks the rules for comparing and calculating with Value, which can hold a number, a date, text
 * or nothing. In the comparison table an empty operand makes Eq, Ne and Gt all false, while the
 * arithmetic cases with an empty operand give empty. Kinds that do not go together throw Error.
 * The last test covers the date type beneath, turning day counts into year, month and day and
 * back.
 */
#include "host/core/value.h"

#include <gtest/gtest.h>

#include "host/core/error.h"

namespace kq {
namespace {

const Value kEmpty;
const Date kD1 = Date::FromYmd(2026, 12, 22);
const Date kD0 = Date::FromYmd(2026, 12, 21);

struct CompareCase {
  const char* id;
  Value a, b;
  bool eq, ne, gt;
};

TEST(ValueTest, ComparisonTable) {
  const CompareCase cases[] = {
      {"num.1", 1, 1, true, false, false},
      {"num.2", 2, 1, false, true, true},
      {"num.3", 1, 2, false, true, false},
      {"num.4", 2.5, 2, false, true, true},
      {"num.5", 2.0, 2, true, false, false},
      {"date.1", kD1, kD1, true, false, false},
      {"date.2", kD1, kD0, false, true, true},
      {"text.1", "2026/12", "2026/12", true, false, false},
      {"text.2", "ABC", "abc", true, false, false},
      {"text.3", "b", "A", false, true, true},
      {"empty.1", kEmpty, kEmpty, false, false, false},
      {"empty.2", kEmpty, 0, false, false, false},
      {"empty.3", 0, kEmpty, false, false, false},
      {"empty.4", kEmpty, "x", false, false, false},
      {"empty.5", kD1, kEmpty, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eq(c.a, c.b), c.eq) << c.id;
    // Ne needs its own column because it is not the negation of Eq: for empty.1 to empty.5 both
    // are false.
    EXPECT_EQ(Ne(c.a, c.b), c.ne) << c.id;
    EXPECT_EQ(Gt(c.a, c.b), c.gt) << c.id;
  }
}

TEST(ValueTest, MismatchedKindsAreAnError) {
  EXPECT_THROW(Eq(1, "1"), Error);
  EXPECT_THROW(Gt(kD1, 5), Error);
}

TEST(ValueTest, AddOneKeepsEmptyEmpty) {
  // EXPECT_EQ compares with operator==, under which two empties must be equal here, unlike Eq,
  // which gives false for them.
  EXPECT_EQ(AddOne(kEmpty), kEmpty);
  EXPECT_EQ(AddOne(41), Value(42));
  EXPECT_THROW(AddOne("x"), Error);
}

TEST(ValueTest, Arithmetic) {
  EXPECT_EQ(DaysBetween(kD1, kD0), Value(1));
  EXPECT_EQ(DaysBetween(kD0, kD1), Value(-1));
  EXPECT_EQ(DaysBetween(kD1, kEmpty), kEmpty);
  // 2024 is a leap year, so 29 February lies between the two dates and the difference is 2.
  EXPECT_EQ(DaysBetween(Value(Date::FromYmd(2024, 3, 1)), Value(Date::FromYmd(2024, 2, 28))),
            Value(2));

  struct DivCase {
    const char* id;
    Value a, b, want;
  };
  // Operands are first rounded to whole numbers, ties to even, and the quotient is then cut toward
  // zero: idiv.4 takes 2.5 as 2, idiv.5 takes 3.5 as 4, idiv.7 is 10 / 4 = 2, and idiv.2 gives
  // -33, not -34.
  const DivCase int_div[] = {
      {"idiv.1", 100, 3, 33}, {"idiv.2", -100, 3, -33}, {"idiv.3", 7, 2, 3},
      {"idiv.4", 2.5, 1, 2},  {"idiv.5", 3.5, 1, 4},    {"idiv.6", 10, 2.5, 5},
      {"idiv.7", 10, 3.5, 2}, {"idiv.8", -2.5, 1, -2},  {"idiv.9", kEmpty, 3, kEmpty},
  };
  for (const auto& c : int_div) EXPECT_EQ(IntDiv(c.a, c.b), c.want) << c.id;
  EXPECT_THROW(IntDiv(5, 0), Error);
  EXPECT_THROW(IntDiv(5, 0.4), Error);  // 0.4 rounds to 0
  EXPECT_EQ(FloatDiv(1, 4), Value(0.25));
  EXPECT_THROW(FloatDiv(0, 0), Error);
}

TEST(ValueTest, DatesRoundTripThroughCivilFields) {
  // Takes about 1,600 samples over some 4,380 years, on both sides of day 0; the uneven step makes
  // them land on varying months and days.
  for (int32_t days = -800000; days < 800000; days += 997) {
    const Date d{days};
    EXPECT_EQ(Date::FromYmd(d.Year(), d.Month(), d.Day()), d);
  }
  // 2100 divides by 100 but not by 400, so it has no 29 February; 2000 divides by 400 and has one.
  EXPECT_FALSE(IsValidYmd(2100, 2, 29));
  EXPECT_TRUE(IsValidYmd(2000, 2, 29));
  EXPECT_THROW(Date::FromYmd(2023, 2, 29), Error);
}

}  // namespace
}  // namespace kq
