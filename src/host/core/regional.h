// RegionalSettings: the server's text forms of dates, times, numbers and
// percentages, and the reading back of its short-date form.
//
// One immutable value, built in main from the settings and shared read-only by
// every thread. The same object turns values into text for pages and for SQL
// texts, and reads the SQL date literal back, so a #date# literal always means
// the calendar date that was written.
//
// Date forms use the fields yyyy (four-digit year), M / MM (month), d / dd
// (day), each exactly once; time forms use H / HH once (24-hour clock) and
// m / mm, s / ss at most once each. Other characters are literal separators,
// except ASCII letters and digits, '#', quotes and control characters. Create
// refuses, with kConfig, a form that breaks these rules or cannot be read
// back as the same calendar date (two unpadded fields side by side).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/value.h"

namespace kq {

namespace regional_detail {
// A form split into its fields and the literal runs between them.
enum class Field : uint8_t {
  kLiteral,
  kYear,
  kMonth,
  kMonth2,
  kDay,
  kDay2,
  kHour,
  kHour2,
  kMinute,
  kMinute2,
  kSecond,
  kSecond2
};
struct FormPart {
  Field field;
  std::string literal;  // for kLiteral
};
}  // namespace regional_detail

class RegionalSettings {
 public:
  static constexpr std::string_view kDefaultDateFormat = "yyyy/M/d";
  static constexpr std::string_view kDefaultTimeFormat = "H:mm:ss";

  // Throws Error(kConfig) naming the form when it cannot be used.
  static RegionalSettings Create(std::string_view date_format = kDefaultDateFormat,
                                 std::string_view time_format = kDefaultTimeFormat);

  std::string FormatDate(Date d) const;
  std::string FormatTime(TimeOfDay t) const;
  // Whole numbers in decimal digits, floating numbers with up to 15
  // significant digits and the decimal point; no grouping.
  std::string FormatNumber(const Value& number) const;
  // The ratio times 100, rounded to a whole number (halves away from zero),
  // followed directly by "%": 1/3 gives "33%", a negative ratio "-33%".
  std::string FormatPercent(double ratio) const;

  // The standard conversion of any value to text; empty gives "".
  std::string Text(const Value& v) const;

  // Reads the short-date form back; nullopt when the text is not exactly a
  // date of that form.
  std::optional<Date> ParseDate(std::string_view text) const;

  const std::string& date_format() const { return date_format_; }
  const std::string& time_format() const { return time_format_; }

 private:
  RegionalSettings(std::string date_format, std::string time_format);
  std::string date_format_;
  std::string time_format_;
  // The forms split once, for every formatting and reading.
  std::vector<regional_detail::FormPart> date_parts_;
  std::vector<regional_detail::FormPart> time_parts_;
};

}  // namespace kq
