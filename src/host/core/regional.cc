/*
 * Splits a date or time form into a list of fields and literal runs, and drives both formatting
 * and reading from that list. Create checks the two forms first; the constructor then splits them
 * again into date_parts_ and time_parts_, which FormatDate, FormatTime and ParseDate walk from
 * left to right. Text picks the formatter by the kind of the value. A form that cannot be used is
 * thrown as kConfig through Refuse, while a text that does not match the date form is just
 * nullopt.
 */
#include "host/core/regional.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "host/core/error.h"

namespace kq {
namespace {

using regional_detail::Field;
using Token = regional_detail::FormPart;

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Fields whose digit count is known in advance, so that another field may follow them directly:
// "yyyyMMdd" is accepted and cut after 4 and 6 digits.
bool FixedWidth(Field f) {
  return f == Field::kYear || f == Field::kMonth2 || f == Field::kDay2 || f == Field::kHour2 ||
         f == Field::kMinute2 || f == Field::kSecond2;
}

[[noreturn]] void Refuse(std::string_view kind, std::string_view form, std::string_view why) {
  throw Error(ErrorCode::kConfig, "RegionalSettings",
              std::string(kind) + " form \"" + std::string(form) +
                  "\" cannot be used: " + std::string(why));
}

// Splits a form into fields and literal runs. Letters other than the known
// field runs, digits, '#' and quotes are refused: the date text stands
// between '#' signs in SQL texts and must read back unchanged.
std::vector<Token> Tokenize(std::string_view form, bool date, std::string_view kind) {
  std::vector<Token> tokens;
  for (size_t i = 0; i < form.size();) {
    const char c = form[i];
    // A run is taken whole before it is judged, so "MMM" is one unknown field and refused, not MM
    // followed by M.
    size_t run = 1;
    while (i + run < form.size() && form[i + run] == c) ++run;
    Field f = Field::kLiteral;
    if (date && c == 'y' && run == 4)
      f = Field::kYear;
    else if (date && c == 'M' && run <= 2)
      f = run == 1 ? Field::kMonth : Field::kMonth2;
    else if (date && c == 'd' && run <= 2)
      f = run == 1 ? Field::kDay : Field::kDay2;
    else if (!date && c == 'H' && run <= 2)
      f = run == 1 ? Field::kHour : Field::kHour2;
    else if (!date && c == 'm' && run <= 2)
      f = run == 1 ? Field::kMinute : Field::kMinute2;
    else if (!date && c == 's' && run <= 2)
      f = run == 1 ? Field::kSecond : Field::kSecond2;
    else if (IsAsciiAlnum(c))
      Refuse(kind, form, std::string("unknown field \"") + std::string(form.substr(i, run)) + "\"");
    else if (c == '#' || c == '\'' || c == '"' || static_cast<unsigned char>(c) < 0x20)
      Refuse(kind, form, "forbidden character in a separator");
    if (f == Field::kLiteral) {
      // Neighbouring literal runs are joined into one token: ", " is two runs of different
      // characters but a single literal to match.
      if (tokens.empty() || tokens.back().field != Field::kLiteral)
        tokens.push_back({Field::kLiteral, ""});
      tokens.back().literal.append(form.substr(i, run));
    } else {
      // ParseDate takes up to two digits for an unpadded field. With "dMM", 1 November would be
      // written "111", d would take "11" and leave one digit for MM, so that form is refused;
      // "MMd" passes.
      if (!tokens.empty() && tokens.back().field != Field::kLiteral &&
          !FixedWidth(tokens.back().field)) {
        Refuse(kind, form, "two fields without a separator cannot be read back");
      }
      tokens.push_back({f, ""});
    }
    i += run;
  }
  return tokens;
}

void CheckDateForm(std::string_view form) {
  int year = 0, month = 0, day = 0;
  for (const Token& t : Tokenize(form, true, "date")) {
    // Each comparison adds 0 or 1. The padded and unpadded spellings share a counter, so
    // "yyyy/M/MM" counts two months and is refused.
    year += t.field == Field::kYear;
    month += t.field == Field::kMonth || t.field == Field::kMonth2;
    day += t.field == Field::kDay || t.field == Field::kDay2;
  }
  if (year != 1 || month != 1 || day != 1) {
    Refuse("date", form, "it needs yyyy, M or MM, and d or dd, each exactly once");
  }
}

void CheckTimeForm(std::string_view form) {
  int hour = 0, minute = 0, second = 0;
  for (const Token& t : Tokenize(form, false, "time")) {
    hour += t.field == Field::kHour || t.field == Field::kHour2;
    minute += t.field == Field::kMinute || t.field == Field::kMinute2;
    second += t.field == Field::kSecond || t.field == Field::kSecond2;
  }
  // Only the hour is required, so "H" and "H:mm" pass.
  if (hour != 1 || minute > 1 || second > 1) {
    Refuse("time", form, "it needs H or HH once, and mm and ss at most once each");
  }
}

// The value in decimal digits, zero-padded after the sign to `width`
// characters in all (as printf's "%0*ld").
void AppendNumber(std::string& out, long value, int width) {
  // A 64-bit long needs at most 20 characters with its sign, so to_chars has room and its error
  // code is not looked at.
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const char* digits = buf;
  if (value < 0) {
    out += '-';
    ++digits;
  }
  // The count starts at the length including the sign: -5 at width 4 starts at 2, gets two zeros
  // and comes out as "-005".
  for (auto n = static_cast<int>(end - buf); n < width; ++n) out += '0';
  out.append(digits, end);
}

// Serves both kinds of form. The caller passes zeros for the half it does not have, and these are
// not printed because Tokenize refuses time fields in a date form and date fields in a time form.
std::string Render(const std::vector<Token>& tokens, int year, unsigned month, unsigned day,
                   const TimeOfDay& t) {
  std::string out;
  for (const Token& tok : tokens) {
    switch (tok.field) {
      case Field::kLiteral:
        out += tok.literal;
        break;
      case Field::kYear:
        AppendNumber(out, year, 4);
        break;
      case Field::kMonth:
        AppendNumber(out, month, 1);
        break;
      case Field::kMonth2:
        AppendNumber(out, month, 2);
        break;
      case Field::kDay:
        AppendNumber(out, day, 1);
        break;
      case Field::kDay2:
        AppendNumber(out, day, 2);
        break;
      case Field::kHour:
        AppendNumber(out, t.Hour(), 1);
        break;
      case Field::kHour2:
        AppendNumber(out, t.Hour(), 2);
        break;
      case Field::kMinute:
        AppendNumber(out, t.Minute(), 1);
        break;
      case Field::kMinute2:
        AppendNumber(out, t.Minute(), 2);
        break;
      case Field::kSecond:
        AppendNumber(out, t.Second(), 1);
        break;
      case Field::kSecond2:
        AppendNumber(out, t.Second(), 2);
        break;
    }
  }
  return out;
}

}  // namespace

// The parts are split from the members, not from the parameters, which have been moved from by
// then. Members are initialized in the order the class declares them, so the two strings must stay
// declared before the two vectors.
RegionalSettings::RegionalSettings(std::string date_format, std::string time_format)
    : date_format_(std::move(date_format)),
      time_format_(std::move(time_format)),
      date_parts_(Tokenize(date_format_, true, "date")),
      time_parts_(Tokenize(time_format_, false, "time")) {}

RegionalSettings RegionalSettings::Create(std::string_view date_format,
                                          std::string_view time_format) {
  // These checks must come first: the constructor only splits the forms and would accept one with
  // no month or no hour.
  CheckDateForm(date_format);
  CheckTimeForm(time_format);
  RegionalSettings settings{std::string(date_format), std::string(time_format)};
  // Every form that passed the checks above reads back; prove it on a few days
  // whose fields have one and two digits.
  for (const Date d : {Date::FromYmd(2003, 1, 5), Date::FromYmd(2026, 12, 22),
                       Date::FromYmd(2000, 2, 29), Date::FromYmd(1999, 10, 1)}) {
    // ParseDate returns an optional, and nullopt compares unequal to any date, so a reading that
    // fails is refused just as one that gives another day.
    if (settings.ParseDate(settings.FormatDate(d)) != d) {
      Refuse("date", date_format, "a date does not read back as the same day");
    }
  }
  return settings;
}

std::string RegionalSettings::FormatDate(Date d) const {
  return Render(date_parts_, d.Year(), d.Month(), d.Day(), TimeOfDay{});
}

std::string RegionalSettings::FormatTime(TimeOfDay t) const {
  return Render(time_parts_, 0, 0, 0, t);
}

std::string RegionalSettings::FormatNumber(const Value& number) const {
  if (number.kind() == Value::Kind::kInt) return std::to_string(number.AsInt());
  const double x = number.AsDouble();
  // Whole doubles below 1e15 are exact and fit int64_t, so 3.0 prints as "3" and the cast cannot
  // overflow. NaN and the infinities fail this test and go to snprintf.
  if (x == std::floor(x) && std::fabs(x) < 1e15) {
    return std::to_string(static_cast<int64_t>(x));
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", x);
  return buf;
}

std::string RegionalSettings::FormatPercent(double ratio) const {
  const double percent = std::round(ratio * 100.0);  // halves away from zero
  // A small negative ratio such as -0.001 rounds to -0.0, which compares equal to 0.0, so a plain
  // zero is passed on and the text is "0%".
  return FormatNumber(Value(percent == 0.0 ? 0.0 : percent)) + "%";
}

std::string RegionalSettings::Text(const Value& v) const {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return "";
    case Value::Kind::kInt:
    case Value::Kind::kDouble:
      return FormatNumber(v);
    case Value::Kind::kDate:
      return FormatDate(v.AsDate());
    case Value::Kind::kTime:
      return FormatTime(v.AsTime());
    case Value::Kind::kText:
      return v.AsText();
  }
  return "";
}

// Walks the same parts as FormatDate, with pos at the first unread character; the first part that
// does not match ends the reading. A field not yet read stays at -1.
std::optional<Date> RegionalSettings::ParseDate(std::string_view text) const {
  int year = -1;
  int month = -1, day = -1;
  size_t pos = 0;
  for (const Token& tok : date_parts_) {
    if (tok.field == Field::kLiteral) {
      // pos grows only past characters already matched, so it never exceeds text.size() and substr
      // does not throw; a text that ends early gives a shorter piece and thus nullopt.
      if (text.substr(pos, tok.literal.size()) != tok.literal) return std::nullopt;
      pos += tok.literal.size();
      continue;
    }
    // Width 0 stands for an unpadded field of one or two digits. Under "yyyy/M/d", the M of
    // "2026/1/5" ends at the separator, and that of "2026/12/5" after two digits.
    const size_t width = tok.field == Field::kYear ? 4 : (FixedWidth(tok.field) ? 2 : 0);
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' &&
           (width == 0 ? end - pos < 2 : end - pos < width)) {
      ++end;
    }
    // A padded field needs all its digits, so "1" does not read as MM; the next test refuses "01"
    // for M.
    if (end == pos || (width != 0 && end - pos != width)) return std::nullopt;
    if (width == 0 && text[pos] == '0')
      return std::nullopt;  // unpadded fields have no leading zero
    int n = 0;
    for (size_t i = pos; i < end; ++i) n = n * 10 + (text[i] - '0');
    pos = end;
    if (tok.field == Field::kYear)
      year = n;
    else if (tok.field == Field::kMonth || tok.field == Field::kMonth2)
      month = n;
    else
      day = n;
  }
  // Text left over, as in "2026/1/5x", is refused. The lower bounds turn away zeros and unread
  // fields before the casts to unsigned.
  if (pos != text.size() || year < 1 || month < 1 || day < 1) return std::nullopt;
  if (!IsValidYmd(year, static_cast<unsigned>(month), static_cast<unsigned>(day)))
    return std::nullopt;
  return Date::FromYmd(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

}  // namespace kq
