#include "host/core/iso_text.h"

#include <cstdio>

namespace kq {
namespace {

// Writes `n` as exactly `width` digits (the lowest ones) at `out`.
char* Put(char* out, unsigned n, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return out + width;
}

// Reads a run of exactly `n` digits at `s[pos]`; -1 when there is none.
int Digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string IsoDate(Date d) {
  const int year = d.Year();
  if (year < 0 || year > 9999) {  // outside four digits: as printf writes it
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, d.Month(), d.Day());
    return buf;
  }
  char buf[10];
  char* p = Put(buf, static_cast<unsigned>(year), 4);
  *p++ = '-';
  p = Put(p, d.Month(), 2);
  *p++ = '-';
  Put(p, d.Day(), 2);
  return std::string(buf, sizeof buf);
}

std::string IsoTime(TimeOfDay t) {
  if (t.seconds < 0 || t.seconds >= 86400) {  // not a time of day: as printf writes it
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t.Hour(), t.Minute(), t.Second());
    return buf;
  }
  char buf[8];
  char* p = Put(buf, t.Hour(), 2);
  *p++ = ':';
  p = Put(p, t.Minute(), 2);
  *p++ = ':';
  Put(p, t.Second(), 2);
  return std::string(buf, sizeof buf);
}

std::optional<Date> ParseIsoDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  const int y = Digits(s, 0, 4), m = Digits(s, 5, 2), d = Digits(s, 8, 2);
  if (y < 0 || m < 0 || d < 0) return std::nullopt;
  if (!IsValidYmd(y, static_cast<unsigned>(m), static_cast<unsigned>(d))) return std::nullopt;
  return Date::FromYmd(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

std::optional<TimeOfDay> ParseIsoTime(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  const int h = Digits(s, 0, 2), m = Digits(s, 3, 2), sec = Digits(s, 6, 2);
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
  return TimeOfDay::FromHms(static_cast<unsigned>(h), static_cast<unsigned>(m),
                            static_cast<unsigned>(sec));
}

}  // namespace kq
