/*
 * Checks that text from outside can neither start a new log line nor close a quoted field. LogSafe
 * writes quotes, backslashes and control bytes as \x with two hex digits, and RequestLogPrefix
 * puts a request escaped that way in quotes after the level and client. MemoryLog splits what it
 * is given at line feeds.
 */
#include "host/logs/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kq::web {
namespace {

TEST(LogSafe, OutsideTextCannotForgeOrBreakALine) {
  struct Case {
    const char* id;
    std::string in;
    std::string out;
  };
  // l.5 states its length, 8, because a plain literal would end at the NUL inside it.
  const Case cases[] = {
      {"l.1", "GET /index.html", "GET /index.html"},
      {"l.2", "a\"b", "a\\x22b"},
      {"l.3", "a\\b", "a\\x5cb"},
      {"l.4", "x\r\n127.0.0.1 \"GET /\" 200", "x\\x0d\\x0a127.0.0.1 \\x22GET /\\x22 200"},
      {"l.5", std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"l.6", "今日", "今日"},  // UTF-8 stays readable
      {"l.7", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LogSafe(c.in), c.out) << c.id;
}

TEST(RequestLogPrefix, NamesTheLevelTheClientAndTheRequestMadeSafe) {
  EXPECT_EQ(RequestLogPrefix(LogLevel::kError, "192.0.2.7", "GET /KQ_Counter/ HTTP/1.1"),
            "error client=192.0.2.7 \"GET /KQ_Counter/ HTTP/1.1\"");
  EXPECT_EQ(RequestLogPrefix(LogLevel::kWarning, "2001:db8::1", "GET /a\"b\r\n HTTP/1.0"),
            "warning client=2001:db8::1 \"GET /a\\x22b\\x0d\\x0a HTTP/1.0\"");
  EXPECT_EQ(RequestLogPrefix(LogLevel::kError, "192.0.2.7", "-"), "error client=192.0.2.7 \"-\"");
}

TEST(LogSink, LinesArriveOneByOne) {
  MemoryLog log;
  log.Lines("first\nsecond\n\nlast");
  // The blank line is kept as an empty entry.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"first", "second", "", "last"}));
}

}  // namespace
}  // namespace kq::web
