// See access_log.h.
#include "host/logs/access_log.h"

#include <time.h>

#include <cstdio>

#include "host/logs/log.h"

namespace kq::web {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendTime(AccessLogFormat format, std::chrono::system_clock::time_point time,
                std::string& out) {
  const auto since = time.time_since_epoch();
  const time_t seconds =
      static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];  // room for any int gcc can see in each field
  if (format == AccessLogFormat::kCombined) {
    std::snprintf(text, sizeof text, "%02d/%s/%04d:%02d:%02d:%02d +0000", utc.tm_mday,
                  kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
  }
  out += text;
}

void AppendQuoted(std::string_view text, std::string& out) {
  out += '"';
  out += text.empty() ? std::string("-") : LogSafe(text);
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
  line.reserve(entry.client.size() + entry.request.size() + entry.referer.size() +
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
  line += std::to_string(entry.status);
  line += ' ';
  line += std::to_string(entry.bytes);
  line += ' ';
  if (format == AccessLogFormat::kCombined) {
    AppendQuoted(entry.referer, line);
    line += ' ';
    AppendQuoted(entry.user_agent, line);
  } else {
    line += std::to_string(entry.milliseconds);
  }
  line += ' ';
  line += VisitOutcomeName(entry.outcome);
  if (!entry.note.empty()) {
    line += ' ';
    line += entry.note;
  }
  return line;
}

}  // namespace kq::web
