// The access log's line for one answered request, in the form the
// `access_log_format` setting names:
//
//   default:  TIME CLIENT "REQUEST" STATUS BYTES MILLISECONDS OUTCOME[ NOTE]
//             TIME as 2026-12-24T00:35:07.042Z (UTC)
//   combined: CLIENT - - [TIME] "REQUEST" STATUS BYTES "REFERER" "USER-AGENT" OUTCOME[ NOTE]
//             TIME as 24/Dec/2026:00:35:07 +0000 (UTC): the combined form of
//             Apache and nginx, which log tools read; the fields after the
//             user agent are extra ones, as nginx's own additions are
//
// CLIENT is the resolved client address (after the trusted proxies), REQUEST
// the request line as sent ("-" for one that could not be read), BYTES the
// body bytes sent, OUTCOME what the counter did (VisitOutcomeName: "-" when
// it had no part in the request), NOTE "(cut short)" or "(not sent)" for a
// reply that did not go out whole. REQUEST, REFERER and USER-AGENT are made
// safe for one line (LogSafe); an absent header is "-".
// Pure functions: no state, no errors of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/message.h"

namespace kq::web {

enum class AccessLogFormat { kDefault, kCombined };

// "default" or "combined"; nullopt for anything else.
std::optional<AccessLogFormat> ParseAccessLogFormat(std::string_view text);

struct AccessEntry {
  std::chrono::system_clock::time_point time;  // when the request came
  std::string_view client;
  std::string_view request;  // raw; made safe here
  unsigned status = 0;
  uint64_t bytes = 0;
  int64_t milliseconds = 0;
  VisitOutcome outcome = VisitOutcome::kNone;
  std::string_view note;        // "", "(cut short)" or "(not sent)"
  std::string_view referer;     // raw, "" when absent
  std::string_view user_agent;  // raw, "" when absent
};

// The line, without its line break.
std::string FormatAccessLine(AccessLogFormat format, const AccessEntry& entry);
// The same line appended to `out`.
void AppendAccessLine(AccessLogFormat format, const AccessEntry& entry, std::string& out);

}  // namespace kq::web
