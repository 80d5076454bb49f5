/*
 * Checks the text of access log lines in two formats, from entries filled in by hand.
 * FormatAccessLine returns a line on its own, while AppendAccessLine adds one to a string that
 * already holds text. The default form gives the time in UTC to the millisecond, then client,
 * quoted request, status, bytes, duration and outcome. The combined form gives the time in whole
 * seconds, leaves out the duration and adds the user agent, with its quotes escaped.
 */
#include "host/logs/access_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kq::web {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Lines one after the other, as a server's thread writes them: each shows
// its own time, to the millisecond, across seconds, minutes and days, in
// both forms, whichever was written last.
TEST(AccessLine, EachLineShowsItsOwnTime) {
  // 2026-12-24T00:35:07.042Z
  const system_clock::time_point at{milliseconds(1'798'072'507'042)};
  struct Case {
    system_clock::time_point time;
    AccessLogFormat format;
    const char* line;
  };
  // The order matters. The times move within a second (42 + 957 = 999 ms), into the next second,
  // into the next minute (7.042 s + 53.008 s = 60.050 s), to the next day and finally back to the
  // start, with the format changing in between. A time text wrongly kept from an earlier line
  // would therefore show as a mismatch.
  const Case cases[] = {
      {at, AccessLogFormat::kDefault,
       "2026-12-24T00:35:07.042Z 192.0.2.7 \"GET / HTTP/1.1\" 200 191 3 known"},
      {at + milliseconds(957), AccessLogFormat::kDefault,
       "2026-12-24T00:35:07.999Z 192.0.2.7 \"GET / HTTP/1.1\" 200 191 3 known"},
      {at + milliseconds(958), AccessLogFormat::kDefault,
       "2026-12-24T00:35:08.000Z 192.0.2.7 \"GET / HTTP/1.1\" 200 191 3 known"},
      {at + milliseconds(958), AccessLogFormat::kCombined,
       "192.0.2.7 - - [24/Dec/2026:00:35:08 +0000] \"GET / HTTP/1.1\" 200 191 \"-\" \"a\\x22b\" "
       "known"},
      {at + milliseconds(53'008), AccessLogFormat::kCombined,
       "192.0.2.7 - - [24/Dec/2026:00:36:00 +0000] \"GET / HTTP/1.1\" 200 191 \"-\" \"a\\x22b\" "
       "known"},
      {at + milliseconds(53'008), AccessLogFormat::kDefault,
       "2026-12-24T00:36:00.050Z 192.0.2.7 \"GET / HTTP/1.1\" 200 191 3 known"},
      {at + std::chrono::hours(24), AccessLogFormat::kDefault,
       "2026-12-25T00:35:07.042Z 192.0.2.7 \"GET / HTTP/1.1\" 200 191 3 known"},
      {at, AccessLogFormat::kDefault,
       "2026-12-24T00:35:07.042Z 192.0.2.7 \"GET / HTTP/1.1\" 200 191 3 known"},
  };
  for (const Case& c : cases) {
    AccessEntry entry;
    entry.time = c.time;
    entry.client = "192.0.2.7";
    entry.request = "GET / HTTP/1.1";
    entry.status = 200;
    entry.bytes = 191;
    entry.milliseconds = 3;
    entry.outcome = VisitOutcome::kKnown;
    // The quote must come out as \x22 in the combined lines; the default lines do not show this
    // field.
    entry.user_agent = "a\"b";
    EXPECT_EQ(FormatAccessLine(c.format, entry), c.line);
  }
}

TEST(AccessLine, AppendsToWhatIsThere) {
  AccessEntry entry;
  entry.time = system_clock::time_point{milliseconds(1'798'072'507'042)};
  entry.client = "2001:db8::1";
  entry.request = "-";
  entry.status = 400;
  entry.milliseconds = 0;
  entry.outcome = VisitOutcome::kRefused;
  entry.note = "(not sent)";
  std::string out = "first\n";
  AppendAccessLine(AccessLogFormat::kDefault, entry, out);
  // The two zeros are the bytes, which this test never sets, and the milliseconds. The note
  // follows the outcome, and no line end is added after it.
  EXPECT_EQ(out, "first\n2026-12-24T00:35:07.042Z 2001:db8::1 \"-\" 400 0 0 refused (not sent)");
}

}  // namespace
}  // namespace kq::web
