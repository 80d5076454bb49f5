// See access_log.h.
#include "host/logs/access_log.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "host/logs/log.h"

namespace kq::web {
namespace {

// Builds one access log line by appending its fields to the caller's string. FormatAccessLine
// starts from an empty string and passes it to AppendAccessLine, which puts the fields in the
// order of the chosen format and leaves the time, the unsigned numbers and the quoted texts to the
// helpers. The only state kept between calls is the time text that AppendTime holds for each
// thread, so no lock is needed.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The time of a line up to its seconds, in one format, made once for each
// second on each thread (a busy server logs many lines a second).
struct SecondText {
  // A value no clock time in milliseconds can give once divided by 1000, so the first call on a
  // thread formats the text.
  int64_t second = std::numeric_limits<int64_t>::min();
  char text[64] = {};
  size_t size = 0;
};

void AppendTime(AccessLogFormat format, std::chrono::system_clock::time_point time,
                std::string& out) {
  const auto since = time.time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Whole seconds, rounded down also before 1970.
  const int64_t second = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  // Rounding down keeps this within 0 to 999, as the three digits below need: -1 ms gives second
  // (-1 - 999) / 1000 = -1 and milli -1 + 1000 = 999.
  const int milli = static_cast<int>(millis - second * 1000);
  // One slot for each format: with a shared one, a second already made in one format would be
  // reused in the other.
  thread_local SecondText made[2];
  SecondText& last = made[format == AccessLogFormat::kCombined ? 1 : 0];
  if (last.second != second) {
    const auto seconds = static_cast<time_t>(second);
    tm utc{};
    ::gmtime_r(&seconds, &utc);
    int n = 0;
    if (format == AccessLogFormat::kCombined) {
      n = std::snprintf(last.text, sizeof last.text, "%02d/%s/%04d:%02d:%02d:%02d +0000",
                        utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                        utc.tm_min, utc.tm_sec);
    } else {
      n = std::snprintf(last.text, sizeof last.text, "%04d-%02d-%02dT%02d:%02d:%02d",
                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                        utc.tm_sec);
    }
    // snprintf returns the length it wanted, which may exceed the buffer, or a negative number on
    // failure; the size never counts past the text really stored.
    last.size = n > 0 ? std::min(static_cast<size_t>(n), sizeof last.text - 1) : 0;
    last.second = second;
  }
  out.append(last.text, last.size);
  if (format == AccessLogFormat::kCombined) return;
  const char fraction[] = {'.', static_cast<char>('0' + milli / 100),
                           static_cast<char>('0' + milli / 10 % 10),
                           static_cast<char>('0' + milli % 10), 'Z'};
  out.append(fraction, sizeof fraction);
}

void AppendNumber(uint64_t value, std::string& out) {
  // Room for the largest uint64_t, 18446744073709551615, which has 20 digits.
  char digits[20];
  char* end = digits + sizeof digits;
  char* at = end;
  // Digits come out last first, so they fill the buffer from its end; testing after the first
  // round makes 0 give "0".
  do {
    *--at = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.append(at, static_cast<size_t>(end - at));
}

void AppendQuoted(std::string_view text, std::string& out) {
  out += '"';
  if (text.empty()) {
    out += '-';
  } else {
    AppendLogSafe(text, out);
  }
  out += '"';
}

}  // namespace

std::optional<AccessLogFormat> ParseAccessLogFormat(std::string_view text) {
  if (text == "default") return AccessLogFormat::kDefault;
  if (text == "combined") return AccessLogFormat::kCombined;
  return std::nullopt;
}

std::string FormatAccessLine(AccessLogFormat format, const AccessEntry& entry) {
  std::string line;
  AppendAccessLine(format, entry, line);
  return line;
}

void AppendAccessLine(AccessLogFormat format, const AccessEntry& entry, std::string& line) {
  // Only a size hint: an escaped byte takes four characters, and the string still grows when that
  // is not enough.
  line.reserve(line.size() + entry.client.size() + entry.request.size() + entry.referer.size() +
               entry.user_agent.size() + 96);
  if (format == AccessLogFormat::kCombined) {
    line += entry.client;
    line += " - - [";
    AppendTime(format, entry.time, line);
    line += "] ";
  } else {
    AppendTime(format, entry.time, line);
    line += ' ';
    line += entry.client;
    line += ' ';
  }
  AppendQuoted(entry.request, line);
  line += ' ';
  AppendNumber(entry.status, line);
  line += ' ';
  AppendNumber(entry.bytes, line);
  line += ' ';
  if (format == AccessLogFormat::kCombined) {
    AppendQuoted(entry.referer, line);
    line += ' ';
    AppendQuoted(entry.user_agent, line);
  } else if (entry.milliseconds < 0) {
    line += '-';
    // Adding 1 before negating keeps the smallest int64_t from overflowing; -5 gives -(-4) = 4,
    // then 4 + 1 = 5.
    AppendNumber(static_cast<uint64_t>(-(entry.milliseconds + 1)) + 1, line);
  } else {
    AppendNumber(static_cast<uint64_t>(entry.milliseconds), line);
  }
  line += ' ';
  line += VisitOutcomeName(entry.outcome);
  if (!entry.note.empty()) {
    line += ' ';
    line += entry.note;
  }
}

}  // namespace kq::web
