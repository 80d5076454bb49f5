/*
 * Converts calendar dates to day counts and back, and applies comparison and arithmetic to variant
 * values. The operations deal with empty operands first, because the typed accessors throw on an
 * empty value as on any other wrong kind. Eq, Ne and Gt then share Compare, which picks its rule
 * by the pair of kinds, while IntDiv rounds its operands through ToWhole and RoundHalfEven.
 * Nothing here keeps state between calls.
 */
#include "host/core/value.h"

#include <cmath>
#include <limits>

#include "host/core/ascii.h"
#include "host/core/error.h"

namespace kq {
namespace {

[[noreturn]] void Mismatch(const char* what) {
  throw Error(ErrorCode::kTypeMismatch, what, std::string("type mismatch in ") + what);
}

// Days from civil and back (proleptic Gregorian), after H. Hinnant's
// public-domain date algorithms.
int32_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // The year is made to start in March, so a leap day falls at its end and one formula covers the
  // month lengths. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives era -1 and yoe 399, where plain division would
  // leave a negative remainder for the unsigned cast to wrap.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int32_t>(doe) - 719468;
}

struct Ymd {
  int y;
  unsigned m, d;
};

Ymd CivilFromDays(int32_t z) {
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int y = static_cast<int>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: doy 306 gives mp 10, hence d 1 and m 1, and January and February
  // then add the year back.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool IsText(const Value& v) { return v.kind() == Value::Kind::kText; }

// Three-way comparison of two non-empty values of comparable kinds.
int Compare(const Value& a, const Value& b, const char* what) {
  using K = Value::Kind;
  if (a.IsNumber() && b.IsNumber()) {
    // Two whole numbers are compared exactly; as doubles, different values beyond 2^53 could look
    // equal.
    if (a.kind() == K::kInt && b.kind() == K::kInt) {
      return a.AsInt() < b.AsInt() ? -1 : (a.AsInt() > b.AsInt() ? 1 : 0);
    }
    const double x = a.AsDouble(), y = b.AsDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.kind() == K::kDate && b.kind() == K::kDate) {
    return a.AsDate().days < b.AsDate().days ? -1 : (a.AsDate().days > b.AsDate().days ? 1 : 0);
  }
  if (a.kind() == K::kTime && b.kind() == K::kTime) {
    return a.AsTime().seconds < b.AsTime().seconds
               ? -1
               : (a.AsTime().seconds > b.AsTime().seconds ? 1 : 0);
  }
  if (IsText(a) && IsText(b)) return CompareIgnoreCase(a.AsText(), b.AsText());
  Mismatch(what);
}

int64_t ToWhole(const Value& v, const char* what) {
  if (v.kind() == Value::Kind::kInt) return v.AsInt();
  if (v.kind() == Value::Kind::kDouble) return RoundHalfEven(v.AsDouble());
  Mismatch(what);
}

}  // namespace

bool IsValidYmd(int year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

Date Date::FromYmd(int year, unsigned month, unsigned day) {
  // DaysFromCivil checks nothing itself: 30 February would come out as a day in March.
  if (!IsValidYmd(year, month, day)) {
    throw Error(ErrorCode::kInvalidArgument, "Date", "not a calendar date");
  }
  return Date{DaysFromCivil(year, month, day)};
}
int Date::Year() const { return CivilFromDays(days).y; }
unsigned Date::Month() const { return CivilFromDays(days).m; }
unsigned Date::Day() const { return CivilFromDays(days).d; }

TimeOfDay TimeOfDay::FromHms(unsigned hour, unsigned minute, unsigned second) {
  if (hour > 23 || minute > 59 || second > 59) {
    throw Error(ErrorCode::kInvalidArgument, "TimeOfDay", "not a time of day");
  }
  return TimeOfDay{static_cast<int32_t>(hour * 3600 + minute * 60 + second)};
}

int64_t Value::AsInt() const {
  if (const auto* p = std::get_if<int64_t>(&v_)) return *p;
  Mismatch("whole number");
}
double Value::AsDouble() const {
  if (const auto* p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  if (const auto* p = std::get_if<double>(&v_)) return *p;
  Mismatch("number");
}
Date Value::AsDate() const {
  if (const auto* p = std::get_if<Date>(&v_)) return *p;
  Mismatch("date");
}
TimeOfDay Value::AsTime() const {
  if (const auto* p = std::get_if<TimeOfDay>(&v_)) return *p;
  Mismatch("time of day");
}
const std::string& Value::AsText() const {
  if (const auto* p = std::get_if<std::string>(&v_)) return *p;
  Mismatch("text");
}

bool Eq(const Value& a, const Value& b) {
  if (a.IsEmpty() || b.IsEmpty()) return false;
  return Compare(a, b, "comparison") == 0;
}
// Not the negation of Eq: with an empty operand both are false.
bool Ne(const Value& a, const Value& b) {
  if (a.IsEmpty() || b.IsEmpty()) return false;
  return Compare(a, b, "comparison") != 0;
}
bool Gt(const Value& a, const Value& b) {
  if (a.IsEmpty() || b.IsEmpty()) return false;
  return Compare(a, b, "comparison") > 0;
}

Value AddOne(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return v;
    case Value::Kind::kInt:
      // Tested before the addition, since signed overflow is undefined behavior.
      if (v.AsInt() == std::numeric_limits<int64_t>::max()) {
        throw Error(ErrorCode::kInvalidArgument, "addition", "overflow");
      }
      return Value(v.AsInt() + 1);
    case Value::Kind::kDouble:
      return Value(v.AsDouble() + 1.0);
    default:
      Mismatch("addition");
  }
}

Value DaysBetween(const Value& later, const Value& earlier) {
  if (later.IsEmpty() || earlier.IsEmpty()) return Value();
  // Widened to 64 bits first, since the difference of two int32_t counts may not fit in 32.
  return Value(int64_t{later.AsDate().days} - earlier.AsDate().days);
}

Value FloatDiv(const Value& a, const Value& b) {
  if (a.IsEmpty() || b.IsEmpty()) return Value();
  // Both operands are read before the zero test, so a text divided by 0 reports a type mismatch,
  // not a division by zero.
  const double divisor = b.AsDouble();
  const double dividend = a.AsDouble();
  if (divisor == 0.0) throw Error(ErrorCode::kDivisionByZero, "division", "division by zero");
  return Value(dividend / divisor);
}

Value IntDiv(const Value& a, const Value& b) {
  if (a.IsEmpty() || b.IsEmpty()) return Value();
  const int64_t dividend = ToWhole(a, "integer division");
  const int64_t divisor = ToWhole(b, "integer division");
  if (divisor == 0) throw Error(ErrorCode::kDivisionByZero, "integer division", "division by zero");
  // The quotient, 2^63, is one above the largest int64_t.
  if (dividend == std::numeric_limits<int64_t>::min() && divisor == -1) {
    throw Error(ErrorCode::kInvalidArgument, "integer division", "overflow");
  }
  return Value(dividend / divisor);  // C++ truncates toward zero
}

int64_t RoundHalfEven(double x) {
  // The bounds lie just inside the int64_t range (about 9.22e18), so the cast below is defined and
  // ++whole cannot overflow.
  if (!std::isfinite(x) || x >= 9.2e18 || x <= -9.2e18) {
    throw Error(ErrorCode::kInvalidArgument, "rounding", "number out of range");
  }
  const double floor = std::floor(x);
  const double fraction = x - floor;
  auto whole = static_cast<int64_t>(floor);
  // Because floor rounds down, the fraction is never negative: 2.5 stays 2, 3.5 becomes 4, and
  // -2.5 has floor -3, which is odd, so it becomes -2.
  if (fraction > 0.5 || (fraction == 0.5 && whole % 2 != 0)) ++whole;
  return whole;
}

}  // namespace kq
