// Value: the variant value of the counter's fields and instance variables.
//
// A value is empty (null), a whole number, a floating number, a date (no time
// of day), a time of day, or a text. The rules, which every handler relies on:
//
//   operation            empty involved        otherwise
//   -------------------  --------------------  ---------------------------------
//   Eq / Ne / Gt         false                 numbers by value, dates and times
//                                              by value, texts ignoring ASCII
//                                              letter case; other pairs:
//                                              kTypeMismatch
//   AddOne               stays empty           number + 1 (kTypeMismatch else)
//   DaysBetween(a, b)    empty                 a - b in days (dates only)
//   FloatDiv(a, b)       empty                 a / b as a floating number
//   IntDiv(a, b)         empty                 both rounded to the nearest
//                                              whole number (halves to even),
//                                              quotient truncated toward zero
//   division by zero     -                     kDivisionByZero
//
// A result out of range (AddOne of the largest whole number, a rounding
// beyond it) throws kInvalidArgument. Joining into text (an empty value adds
// nothing) and the text forms belong to RegionalSettings. operator== is the
// structural equality of a regular type (two empties are equal), not the
// rule of the table above, which is Eq's. A plain value type: no shared
// state.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kq {

// A calendar date, as days since 1970-01-01 (proleptic Gregorian).
struct Date {
  int32_t days = 0;
  static Date FromYmd(int year, unsigned month, unsigned day);
  int Year() const;
  unsigned Month() const;
  unsigned Day() const;
  friend auto operator<=>(const Date&, const Date&) = default;
};

// A time of day, as seconds since midnight (0 .. 86399).
struct TimeOfDay {
  int32_t seconds = 0;
  static TimeOfDay FromHms(unsigned hour, unsigned minute, unsigned second);
  unsigned Hour() const { return static_cast<unsigned>(seconds / 3600); }
  unsigned Minute() const { return static_cast<unsigned>(seconds / 60 % 60); }
  unsigned Second() const { return static_cast<unsigned>(seconds % 60); }
  friend auto operator<=>(const TimeOfDay&, const TimeOfDay&) = default;
};

// True for a valid day of the proleptic Gregorian calendar.
bool IsValidYmd(int year, unsigned month, unsigned day);

class Value {
 public:
  enum class Kind { kEmpty, kInt, kDouble, kDate, kTime, kText };

  Value() = default;
  Value(int v) : v_(int64_t{v}) {}                   // NOLINT(google-explicit-constructor)
  Value(int64_t v) : v_(v) {}                        // NOLINT(google-explicit-constructor)
  Value(double v) : v_(v) {}                         // NOLINT(google-explicit-constructor)
  Value(Date v) : v_(v) {}                           // NOLINT(google-explicit-constructor)
  Value(TimeOfDay v) : v_(v) {}                      // NOLINT(google-explicit-constructor)
  Value(std::string v) : v_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  Value(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsEmpty() const { return kind() == Kind::kEmpty; }
  bool IsNumber() const { return kind() == Kind::kInt || kind() == Kind::kDouble; }

  // Typed access; each throws kTypeMismatch when the value holds another kind.
  int64_t AsInt() const;
  double AsDouble() const;  // whole and floating numbers
  Date AsDate() const;
  TimeOfDay AsTime() const;
  const std::string& AsText() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, Date, TimeOfDay, std::string> v_;
};

bool Eq(const Value& a, const Value& b);
bool Ne(const Value& a, const Value& b);
bool Gt(const Value& a, const Value& b);

Value AddOne(const Value& v);
Value DaysBetween(const Value& later, const Value& earlier);
Value FloatDiv(const Value& a, const Value& b);
Value IntDiv(const Value& a, const Value& b);

// Rounds to the nearest whole number, a value exactly halfway to the even one.
int64_t RoundHalfEven(double x);

}  // namespace kq
