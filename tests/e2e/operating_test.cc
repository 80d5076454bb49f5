// The counter as a site operator runs it: a port another server holds, a site
// without a counter, the access log's formats and its outcome field, the
// statistics page's address display and who may see it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

// Starts the server with different operator settings and checks what a client, the logs and the
// exit code show. Tests that expect a running server use Serve, send requests from chosen loopback
// addresses and read the log or stderr afterwards. Tests that expect a refusal on a taken port go
// through Refusal, which relies on ServeOn to limit how long a server that starts after all can
// run. Settings with a wrong value are passed to the serve command directly, which must exit with
// code 2 and name the setting.
class OperatingTest : public E2eFixture {
 protected:
  // `serve` with `flags` on a port that is already taken, given 20 seconds
  // (exit 124 when it was still serving then).
  testing::CommandResult ServeOn(uint16_t port, const std::vector<std::string>& flags = {}) {
    // The timeout tool ends a server that starts against expectation, so the test fails instead of
    // hanging.
    std::vector<std::string> args = {"/usr/bin/timeout",
                                     "20",
                                     KQ_BINARY,
                                     "serve",
                                     site().string(),
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port),
                                     "--threads",
                                     "2"};
    args.insert(args.end(), flags.begin(), flags.end());
    return testing::RunCommand(args, Env({}));
  }
  // What it said when it refused to start; "" when it started.
  std::string Refusal(uint16_t port, const std::vector<std::string>& flags = {}) {
    const auto run = ServeOn(port, flags);
    // The leading newline ties the match to the start of a line, so an error that merely mentions
    // listening is not taken for a successful start.
    if (run.err.find("\nlistening on ") != std::string::npos) return "";
    // This has to be an EXPECT: gtest's ASSERT macros return without a value and do not compile in
    // a method that returns a string.
    EXPECT_NE(run.exit_code, 0) << run.err;
    return run.err;
  }
};

// The same taken port is tried without sharing, with sharing, and with a value for the flag that
// is neither on nor off.
TEST_F(OperatingTest, APortAnotherServerListensOnIsRefusedUnlessSharedOnPurpose) {
  Init();
  Serve();
  const uint16_t port = server_->port();
  const std::string refusal = Refusal(port);
  EXPECT_NE(refusal.find("another process holds that port"), std::string::npos) << refusal;
  // Run again because Refusal gives only the text. A taken port exits with 1, whereas wrong
  // settings exit with 2.
  EXPECT_EQ(ServeOn(port).exit_code, 1);
  EXPECT_EQ(Get("/KQ_Counter/Default").status, 200) << "the first server serves on";

  // Asked to share, a second server joins the first one's port.
  try {
    // On Linux two listeners can share an address and port only when both have set SO_REUSEPORT,
    // so this start also depends on the socket of the first server, which was started without the
    // flag.
    testing::ServerProcess second(
        {KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:" + std::to_string(port),
         "--threads", "2", "--reuse-port", "on"},
        Env({}));
    EXPECT_EQ(second.port(), port);
  } catch (const std::runtime_error& e) {
    // A start that fails with a runtime_error is reported as a test failure with its message, and
    // the check below still runs.
    ADD_FAILURE() << "reuse_port = on: " << e.what();
  }
  EXPECT_NE(Refusal(port, {"--reuse-port", "maybe"}).find("reuse_port must be on or off"),
            std::string::npos);
}

// The port is held by a bare socket without SO_REUSEPORT, so the kernel turns down a second
// listener whatever the server asks for.
TEST_F(OperatingTest, APortHeldByAPlainListenerIsRefusedEvenWhenSharing) {
  Init();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  // The port stays 0 from the initialisation, which lets the kernel pick a free one; getsockname
  // below reads back which.
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  // Bound alone, the socket would not yet be a listener, which is the case tested here.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const uint16_t port = ntohs(at.sin_port);
  EXPECT_NE(Refusal(port).find("another process holds that port"), std::string::npos);
  // With sharing on, the refusal is expected in other words than without it.
  EXPECT_NE(Refusal(port, {"--reuse-port", "on"}).find("cannot listen on"), std::string::npos);
  ::close(fd);
}

// The counter is created between two starts: the first must warn exactly once, the second not at
// all.
TEST_F(OperatingTest, ASiteWithoutACounterIsWarnedAbout) {
  WriteFile("index.html", "<p>no counter here</p>");
  Serve();
  EXPECT_EQ(server_->StderrLines("holds no counter").size(), 1u) << server_->Stderr();
  Init();
  Serve();
  EXPECT_TRUE(server_->StderrLines("holds no counter").empty()) << server_->Stderr();
}

// A page row last counted on an earlier day, with a visitor of that day.
constexpr char kEarlierDay[] = R"({
  "format": "kq-counter rows 1",
  "page": {"PAGENAME":"default.asp","TOTAL":5,"TODAY":1,"TOMONTH":1,"DAYMAX":3,
           "THEDAY":"2020-01-01","MONTHMAX":3,"THEMONTH":"2020/1","DATETEMP":"2020-01-01",
           "FIRSTDAY":"2019-12-01"},
  "visitors": [{"IP":"192.0.2.7","VDATE":"2020-01-01","VTIME":"10:04:59"}]
})";

// A file that cannot be opened gives no lines, so callers check the number of lines before
// indexing. A newline at the end adds no empty line: "a\nb\n" gives two.
std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A POSIX extended regular expression (regcomp, as grep -E uses it) matched
// against a whole line: the subexpressions' texts, or nullopt.
std::optional<std::vector<std::string>> Match(const char* pattern, const std::string& line) {
  regex_t re;
  EXPECT_EQ(::regcomp(&re, pattern, REG_EXTENDED), 0) << pattern;
  // Entry 0 is the whole match, so there is one more entry than the pattern has groups.
  std::vector<regmatch_t> at(re.re_nsub + 1);
  // regexec also finds matches inside a line; only the ^ and $ in the patterns make it cover the
  // whole line.
  const bool matched = ::regexec(&re, line.c_str(), at.size(), at.data(), 0) == 0;
  ::regfree(&re);
  if (!matched) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& m : at) {
    // A group that took no part in the match has the offset -1. It still gets an entry, an empty
    // one, so that later groups keep their numbers.
    parts.push_back(m.rm_so < 0 ? ""
                                : line.substr(static_cast<size_t>(m.rm_so),
                                              static_cast<size_t>(m.rm_eo - m.rm_so)));
  }
  return parts;
}

// The combined log format as Apache defines it,
//   %h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-agent}i"
// with %t as [day/month/year:hour:minute:second zone], and the counter's
// outcome after it.
constexpr char kCombined[] =
    "^([^ ]+) ([^ ]+) ([^ ]+) \\[([0-9]{2})/([A-Z][a-z]{2})/([0-9]{4}):([0-9]{2}):([0-9]{2}):"
    "([0-9]{2}) ([+-][0-9]{4})\\] \"(([^\"\\\\]|\\\\.)*)\" ([0-9]{3}) ([0-9]+|-) "
    "\"(([^\"\\\\]|\\\\.)*)\" \"(([^\"\\\\]|\\\\.)*)\" ([^ ]+)$";
// Its fields, by subexpression.
enum Field {
  // Groups are numbered by their opening parenthesis, starting at 1. A new group in kCombined
  // shifts all numbers after it.
  kHost = 1,
  kIdent,
  kUser,
  // Groups 4 and 5, the day and the month, are skipped; 7 to 9 are the time of day.
  kYear = 6,
  kZone = 10,
  kRequest,
  // Group 12 is the repeated single character inside the quoted request. The referer and the agent
  // have such an inner group too, which is why 16 and 18 are missing below.
  kStatus = 13,
  kBytes,
  kReferer,
  kAgent = 17,
  kOutcome = 19
};

// Sends six requests, each meant to end in a certain outcome, and compares the log line by line
// with a table in the same order. The imported row dates from 2020, so the first visitor also
// starts a new day.
TEST_F(OperatingTest, CombinedAccessLinesSayWhatTheCounterDidForWhom) {
  Init();
  std::ofstream(base_ / "rows.json") << kEarlierDay;
  ASSERT_EQ(Command({"import", site().string(), (base_ / "rows.json").string()}).exit_code, 0);
  const auto access = base_ / "access.log";
  // One worker: each worker writes its own lines, so only then is the file in
  // the order of the requests.
  Serve({"--access-log", access.string(), "--access-log-format", "combined", "--trusted-proxies",
         "127.0.0.9", "--threads", "1"});
  const std::string counter = "/KQ_Counter/Default";
  EXPECT_EQ(
      Get(counter, "127.0.0.2", {"Referer: http://a.example/", "User-Agent: Tester/1.0"}).status,
      200);
  // The quotes and the backslash in this agent would end the field early if written raw. The log
  // must show them as \x22 and \x5c, so that the line still splits into the same fields.
  EXPECT_EQ(Get(counter, "127.0.0.2", {"User-Agent: x\" 200 9 \"forged\\"}).status, 200);
  EXPECT_EQ(Get(counter, "127.0.0.3").status, 200);
  // The request comes from the trusted proxy, so the forwarded address is the one counted and
  // logged.
  EXPECT_EQ(Get(counter, "127.0.0.9", {"X-Forwarded-For: 198.51.100.7"}).status, 200);
  // An unreadable forwarded address is refused, not replaced: the reply is 400, nobody is counted,
  // and the line carries the proxy's own address.
  EXPECT_EQ(Get(counter, "127.0.0.9", {"X-Forwarded-For: not-an-address"}).status, 400);
  EXPECT_EQ(Get("/nothing-here.html", "127.0.0.4").status, 404);
  StopServer();

  struct Expected {
    std::string host, request, status, referer, agent, outcome;
  };
  const std::string get = "GET " + counter + " HTTP/1.1";
  const std::vector<Expected> expected = {
      {"127.0.0.2", get, "200", "http://a.example/", "Tester/1.0", "first-of-day"},
      {"127.0.0.2", get, "200", "-", R"(x\x22 200 9 \x22forged\x5c)", "known"},
      {"127.0.0.3", get, "200", "-", "-", "counted"},
      {"198.51.100.7", get, "200", "-", "-", "counted"},
      {"127.0.0.9", get, "400", "-", "-", "refused"},
      {"127.0.0.4", "GET /nothing-here.html HTTP/1.1", "404", "-", "-", "-"},
  };
  const auto lines = ReadLines(access);
  // The loop below indexes both lists with one counter, so a different length has to end the test
  // here.
  ASSERT_EQ(lines.size(), expected.size()) << server_->Stderr();
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  tm utc{};
  ::gmtime_r(&now, &utc);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto parts = Match(kCombined, lines[i]);
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(parts);
    const auto& m = *parts;
    EXPECT_EQ(m[kHost], expected[i].host);
    EXPECT_EQ(m[kIdent], "-");
    EXPECT_EQ(m[kUser], "-");
    // tm_year counts from 1900, so 2026 is stored as 126.
    EXPECT_EQ(std::stoi(m[kYear]), utc.tm_year + 1900);
    EXPECT_EQ(m[kZone], "+0000");
    EXPECT_EQ(m[kRequest], expected[i].request);
    EXPECT_EQ(m[kStatus], expected[i].status);
    EXPECT_EQ(m[kReferer], expected[i].referer);
    EXPECT_EQ(m[kAgent], expected[i].agent);
    EXPECT_EQ(m[kOutcome], expected[i].outcome);
  }
}

// Requests and server messages must go to different places: with only the error log sent to a
// file, access lines stay on stderr.
TEST_F(OperatingTest, DefaultAccessLinesCarryATimeAndStayApartFromTheErrorLog) {
  Init();
  // A UTC time with milliseconds, the client, the request, the status, two numbers and the
  // outcome. The dots are escaped so that they match only dots.
  const char* access =
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z 127\\.0\\.0\\.5 "
      "\"GET /KQ_Counter/Default HTTP/1\\.1\" 200 [0-9]+ [0-9]+ counted$";
  const auto errors = base_ / "error.log";
  Serve({"--error-log", errors.string()});
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.5").status, 200);
  server_->Stop();
  const auto on_stderr = server_->StderrLines("GET /");
  ASSERT_EQ(on_stderr.size(), 1u) << server_->Stderr();
  EXPECT_TRUE(Match(access, on_stderr[0])) << on_stderr[0];
  const auto error_lines = ReadLines(errors);
  // Without this a missing file would let the loop below pass with nothing to check, and back() on
  // an empty vector is undefined.
  ASSERT_FALSE(error_lines.empty());
  for (const auto& l : error_lines) EXPECT_EQ(l.find("GET /"), std::string::npos) << l;
  EXPECT_NE(std::find(error_lines.begin(), error_lines.end(),
                      "listening on 127.0.0.1:" + std::to_string(server_->port())),
            error_lines.end());
  // Stop was called before the file was read, so the closing message must already be its last
  // line.
  EXPECT_EQ(error_lines.back(), "stopped");

  Serve({"--access-log", "off"});
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.6").status, 200);
  server_->Stop();
  EXPECT_TRUE(server_->StderrLines("GET /").empty()) << server_->Stderr();
}

// Stores one IPv4 and one IPv6 visitor, then restarts the server with each display setting in turn
// over the same data.
TEST_F(OperatingTest, TheVisitorListShowsAddressesWholeMaskedOrNotAtAll) {
  Init();
  const std::vector<std::string> proxy = {"--trusted-proxies", "127.0.0.9"};
  Serve(proxy);
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.0.2").status, 200);
  ASSERT_EQ(
      Get("/KQ_Counter/Default", "127.0.0.9", {"X-Forwarded-For: 2001:db8:1234:5678::9"}).status,
      200);
  // Taken without the flag, to show below that "full" is the default.
  const std::string by_default = Get("/KQ_Counter/Default?WCI=VIEW").body;

  // The exact markup of an address cell. It ties the searches to the visitor list and lets the
  // rows be counted.
  const std::string cell = "<td width='34%' bgcolor='#ECECFF' align='center'>";
  struct Case {
    std::string setting;
    std::vector<std::string> shown, not_shown;
  };
  // Masking turns the last part of an IPv4 address into 0 and keeps the first three groups of an
  // IPv6 one, so 2001:db8:1234:5678::9 becomes 2001:db8:1234::. The < at the end makes sure that
  // the cell holds nothing more.
  const std::vector<Case> cases = {
      {"full", {cell + "127.0.0.2<", cell + "2001:db8:1234:5678::9<"}, {}},
      {"masked", {cell + "127.0.0.0<", cell + "2001:db8:1234::<"}, {"127.0.0.2", "5678"}},
      {"hidden", {cell + "-<"}, {"127.0.0.", "2001:db8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> flags = proxy;
    flags.insert(flags.end(), {"--visitor-addresses", c.setting});
    Serve(flags);
    const std::string page = Get("/KQ_Counter/Default?WCI=VIEW").body;
    if (c.setting == "full") {
      EXPECT_EQ(page, by_default);
    }
    size_t rows = 0;
    for (size_t at = page.find(cell); at != std::string::npos; at = page.find(cell, at + 1)) ++rows;
    // Hiding an address must not drop its row, so there are two in every setting.
    EXPECT_EQ(rows, 2u);
    for (const auto& text : c.shown) EXPECT_NE(page.find(text), std::string::npos) << text;
    for (const auto& text : c.not_shown) EXPECT_EQ(page.find(text), std::string::npos) << text;
    // The stored addresses are the same: both visitors are still known.
    EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.2").status, 200);
    server_->Stop();
    // Each pass sends one counting request, and requests for the statistics page must not be
    // logged as known, so exactly one line fits.
    EXPECT_EQ(server_->StderrLines(" known").size(), 1u) << server_->Stderr();
  }
  const auto wrong = Command({"serve", site().string(), "--visitor-addresses", "partly"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("visitor_addresses must be one of: full, masked, hidden"),
            std::string::npos)
      << wrong.err;
}

// Tries the page directly, with HEAD and through a server-side include, because a client that is
// not allowed must not reach it by any of these.
TEST_F(OperatingTest, OnlyTheAllowedClientsSeeTheStatisticsPage) {
  Init();
  // The brackets make an empty include visible: the body is then exactly "[]".
  WriteFile("stats.html", "[<!--#include virtual=\"KQ_Counter/Default?WCI=VIEW\" -->]");
  Serve({"--statistics-allow", "127.0.0.3, 10.0.0.0/8", "--trusted-proxies", "127.0.0.9"});
  const std::string view = "/KQ_Counter/Default?WCI=VIEW";
  struct Case {
    std::string from;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.3", {}, 200},
      {"127.0.0.2", {}, 404},
      {"127.0.0.9", {"X-Forwarded-For: 10.1.2.3"}, 200},
      {"127.0.0.9", {"X-Forwarded-For: 192.0.2.1"}, 404},  // the proxy's own address is not it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + (c.headers.empty() ? "" : " " + c.headers[0]));
    const auto reply = Get(view, c.from, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(Get(view, c.from, c.headers, "HEAD").status, c.status);
    const std::string included = Get("/stats.html", c.from, c.headers).body;
    // Compares two truths: the include must be empty exactly when the direct request gives 404, so
    // an allowed client with an empty include fails too.
    EXPECT_EQ(included == "[]", c.status == 404) << included.substr(0, 80);
  }
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.2").status, 200) << "counting is for everyone";
  // An IPv4 address has 32 bits, so a prefix of 33 is out of range and must stop the start.
  const auto wrong = Command({"serve", site().string(), "--statistics-allow", "10.0.0.0/33"});
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("statistics_allow: not an address or address range: 10.0.0.0/33"),
            std::string::npos)
      << wrong.err;
}

}  // namespace
}  // namespace kq::e2e
