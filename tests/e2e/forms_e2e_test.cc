// The counter's other forms (Default.json, Default.svg, Default.js) and its
// peeks, against the real server on both engines: each form counts its
// caller as the include does, by the same rule and with the same outcome in
// the access log, and writes the counts the snippet writes; a peek counts
// nobody.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "host/pg/pg_engine.h"
#include "support/pg_support.h"

namespace kq::e2e {
namespace {

// What a real JSON parser (Python's) makes of a counts answer: "today total
// counted", or the parser's complaint.
std::string ParsedCounts(const std::filesystem::path& scratch, const std::string& body) {
  // The temporary stream is closed at the end of this statement, so the whole body is on disk
  // before the parser, a separate process, opens the file.
  std::ofstream(scratch, std::ios::binary) << body;
  // The assertion holds the answer to exactly three keys: one missing or one extra ends Python
  // with an error. A body of {"today":1,"total":1,"counted":true} comes out as "1 1 true", since
  // Python's True is printed in lower case.
  const auto run = testing::RunCommand({"/usr/bin/python3", "-c",
                                        "import json,sys\n"
                                        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                                        "assert set(d)=={'today','total','counted'}, d\n"
                                        "print(d['today'], d['total'], str(d['counted']).lower())",
                                        scratch.string()});
  // A failed parse returns Python's complaint as the value, so the caller's comparison fails with
  // the reason in its message. Trailing newlines go, because the callers compare with plain text.
  std::string out = run.exit_code == 0 ? run.out : run.err;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// xmllint's verdict on an SVG ("" when well-formed), and its text.
std::string XmlProblems(const std::filesystem::path& scratch, const std::string& body) {
  std::ofstream(scratch, std::ios::binary) << body;
  const auto run = testing::RunCommand({"/usr/bin/xmllint", "--noout", scratch.string()});
  // The exit code decides, not the output: a warning from a run that ends with 0 still yields "".
  return run.exit_code == 0 ? std::string() : run.err + run.out;
}

// A file that cannot be opened gives no lines, which shows up in the callers as missing log
// entries rather than as an error here.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The outcome stands last on an access log line. Without a space rfind gives npos, and npos + 1
// wraps to 0, so the whole line is returned.
std::string LastWord(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

enum class Engine { kFile, kPostgres };

// Runs every TEST_P below once for each engine, on a new site folder. The tests themselves stay
// the same; just SetUp and Stored look at the parameter.
class FormsE2e : public E2eFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kPostgres) {
      // The macro brings `url` into this scope, and the next line makes the test's database from
      // it.
      KQ_REQUIRE_POSTGRES(url);
      database_ = std::make_unique<testing::PgTestDatabase>(*url);
      // The variable must be in env_ before Init: Command and Serve both build their environment
      // from env_, so init, the server and later commands all see the same database.
      env_.push_back("KQ_COUNTER_DATABASE_URL=" + database_->url());
    }
    // Init asserts inside a helper, which returns from the helper alone. As the last step of SetUp
    // that is enough, since GoogleTest skips the test body after a fatal failure in SetUp.
    Init();
  }

  // The stored counts and visitors, as one text.
  std::string Stored() {
    // The two engines give texts of different shape: the file engine's is what `export` prints,
    // the other is read from the tables directly. Compare a result just with another one of the
    // same test, as the peek test does.
    if (GetParam() == Engine::kFile) {
      const auto exported = Command({"export", site().string()});
      EXPECT_EQ(exported.exit_code, 0) << exported.err;
      return exported.out;
    }
    const std::string schema = pg::SchemaName(".");
    // row_to_json takes in every column of the page row, so a change to any of them shows. The
    // visitors are ordered by ip to make equal contents give equal text, and coalesce turns the
    // NULL that string_agg gives for an empty table into ''.
    return testing::QueryValue(database_->url(),
                               "SELECT row_to_json(p)::text FROM " + schema + ".page_tb p") +
           testing::QueryValue(database_->url(),
                               "SELECT coalesce(string_agg(ip || ' ' || "
                               "vdate::text, ',' ORDER BY ip), '') FROM " +
                                   schema + ".temp_tb");
  }

  // Each call overwrites the same scratch file, which works because the tests call it from one
  // thread and the parser has ended before it returns.
  std::string Json(const testing::HttpResponse& r) {
    return ParsedCounts(base_ / "a.json", r.body);
  }

  // Stays null under the file engine, so use it just where GetParam() is kPostgres.
  std::unique_ptr<testing::PgTestDatabase> database_;
  // Carries the expected total from the first round of the load test to the second, as both rounds
  // count on one site folder.
  long counted_total_ = 0;
};

TEST_P(FormsE2e, EachFormCountsItsCallerOnceWithTheSnippetsCounts) {
  const auto access = base_ / "access.log";
  // Serve appends these flags after its own, so this "--threads", "1" follows the fixture's
  // "--threads", "2". The log is compared line by line in request order at the end.
  Serve({"--access-log", access.string(), "--threads", "1"});
  const std::string a = VisitorAddress(1);
  const std::string b = VisitorAddress(2);

  const auto first = Get("/KQ_Counter/Default.json", a);
  EXPECT_EQ(Json(first), "1 1 true");
  EXPECT_EQ(first.Header("Content-Type"), "application/json; charset=utf-8");
  // no-store keeps caches from answering in the server's place; a stored answer would show old
  // counts and leave its caller uncounted. Vary, below, tells caches that the answer depends on
  // the request's Origin.
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  EXPECT_EQ(first.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(first.Header("Vary"), "Origin");
  // The same caller by every other form: counted already.
  EXPECT_EQ(Get("/KQ_Counter/Default", a).body, Snippet(true, 1, 1));
  const auto badge = Get("/KQ_Counter/Default.svg", a);
  EXPECT_EQ(badge.Header("Content-Type"), "image/svg+xml; charset=utf-8");
  EXPECT_EQ(XmlProblems(base_ / "a.svg", badge.body), "");
  EXPECT_NE(badge.body.find("今日访问人数: 1, 总访问人次: 1"), std::string::npos) << badge.body;
  // The counts are still 1 and 1 after four requests by the same address, and `counted` is now
  // false: the include and the badge in between added nothing.
  EXPECT_EQ(Json(Get("/KQ_Counter/Default.json", a)), "1 1 false");

  // Another caller counted by the include: the forms show its counts.
  EXPECT_EQ(Get("/KQ_Counter/Default", b).body, Snippet(false, 2, 2));
  EXPECT_EQ(Json(Get("/KQ_Counter/Default.json", b)), "2 2 false");
  // A known visitor gets the present counts, here 2 and 2 after b's visit, not those of the time
  // it was counted.
  EXPECT_EQ(Json(Get("/KQ_Counter/Default.json", a)), "2 2 false");
  // The server has ended before its access log is read, so no more lines can be added to it.
  StopServer();

  std::vector<std::string> outcomes;
  for (const auto& line : Lines(access)) outcomes.push_back(LastWord(line));
  // Seven requests give seven lines: a is counted by its first JSON call and known in the next
  // three, b is counted by the include and then known, and a is known once more.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"counted", "known", "known", "known", "counted",
                                                "known", "known"}));
}

TEST_P(FormsE2e, APeekInEveryFormCountsNobody) {
  Serve();
  // One real visit first, so that the peeks have counts other than zero to show and the stored
  // state holds a visitor that must stay as it is.
  ASSERT_EQ(Get("/KQ_Counter/Default", VisitorAddress(1)).status, 200);
  const std::string before = Stored();
  struct Case {
    std::string target;
    std::string body;  // "" : checked apart
  };
  // The include's peek is expected in the new-window form, the one of a known visitor, although
  // the address asking is new. The same-window form would say that this request was counted.
  const std::vector<Case> cases = {
      {"/KQ_Counter/Default?peek=1", Snippet(true, 1, 1)},
      {"/KQ_Counter/Default.json?peek=1", ""},
      {"/KQ_Counter/Default.svg?peek=1", ""},
  };
  // Starts beyond visitor 1, and every peek below takes the next address (11 to 15). Each caller
  // is thus a new visitor, whom a request without peek would count.
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = Get(c.target, VisitorAddress(++n));
    ASSERT_EQ(r.status, 200) << server_->Stderr();
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(Json(Get("/KQ_Counter/Default.json?peek=1", VisitorAddress(++n))), "1 1 false");
  // The pattern takes in the comma after the first number, so it finds a count of exactly 1 and
  // not, say, 12.
  EXPECT_NE(Get("/KQ_Counter/Default.svg?peek=1", VisitorAddress(++n)).body.find(": 1, "),
            std::string::npos);
  EXPECT_EQ(Stored(), before);
  // A peek has no item of its own to name.
  EXPECT_EQ(Get("/KQ_Counter/Default?WCI=PEEK").status, 404);
}

TEST_P(FormsE2e, APageOfAnOriginNotListedGetsThePeekAndCountsNobody) {
  Serve({"--embed-origins", "https://Mine.example, http://127.0.0.1:8080"});
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    bool counts;
    std::string allow_origin;  // of a JSON answer
  };
  // The order matters, as the expected total grows from case to case. Near misses must not count:
  // a listed name as the beginning of a longer host, or in the path of a Referer. Where both
  // headers are sent, Origin decides over Referer, so a foreign Origin with a listed Referer is
  // refused the count.
  const std::vector<Case> cases = {
      {"/KQ_Counter/Default.json", {}, true, ""},
      {"/KQ_Counter/Default.json", {"Origin: https://mine.example"}, true, "https://mine.example"},
      {"/KQ_Counter/Default.json",
       {"Referer: https://MINE.example/blog/"},
       true,
       "https://mine.example"},
      {"/KQ_Counter/Default.json",
       {"Origin: http://127.0.0.1:8080"},
       true,
       "http://127.0.0.1:8080"},
      {"/KQ_Counter/Default.json", {"Origin: https://other.example"}, false, "*"},
      {"/KQ_Counter/Default.json", {"Origin: null"}, false, "*"},
      {"/KQ_Counter/Default.json", {"Origin: https://mine.example.evil"}, false, "*"},
      {"/KQ_Counter/Default.json", {"Referer: https://other.example/mine.example"}, false, "*"},
      {"/KQ_Counter/Default.json",
       {"Origin: https://other.example", "Referer: https://mine.example/"},
       false,
       "*"},
      {"/KQ_Counter/Default.svg", {"Referer: https://other.example/"}, false, ""},
      {"/KQ_Counter/Default.svg", {"Referer: https://mine.example/"}, true, ""},
      // The include's Referer is its visitor's: it counts as ever.
      {"/KQ_Counter/Default", {"Referer: https://other.example/"}, true, ""},
  };
  long total = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + (c.headers.empty() ? "" : c.headers.back()));
    // A new address for each case, so that an uncounted answer comes from the headers and not from
    // an earlier visit.
    const auto r = Get(c.target, VisitorAddress(++n), c.headers);
    ASSERT_EQ(r.status, 200) << server_->Stderr();
    // Raised before the check, because the answer to a counted call includes that call. The fourth
    // case expects "4 4 true", and the fifth, a peek, "4 4 false".
    if (c.counts) ++total;
    if (c.target.ends_with(".json")) {
      EXPECT_EQ(Json(r), std::to_string(total) + " " + std::to_string(total) + " " +
                             (c.counts ? "true" : "false"));
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.allow_origin);
      EXPECT_EQ(r.Header("Vary"), "Origin");
    }
  }
  // The badge and include cases are not parsed in the loop; this last peek checks their effect
  // too. Six of the cases count, so it expects "6 6 false".
  EXPECT_EQ(Json(Get("/KQ_Counter/Default.json?peek=1")),
            std::to_string(total) + " " + std::to_string(total) + " false");
}

// Many new visitors at 64 connections, each calling two forms at random
// (peeks among them), on one server or on two servers of one folder: the
// access logs' counted calls are the final total, no address is counted
// twice, and every visitor that called a form that counts is counted.
TEST_P(FormsE2e, OneRuleInEveryFormUnderLoad) {
  // A size that runs in seconds under the sanitizers.
  constexpr int kVisitors = 2000, kConnections = 64;
  // The order is relied on below: the first three forms count their caller and the last two are
  // peeks, which `form < 3` tells apart. A new form that counts must go before the peeks, and the
  // 3 must change with it.
  const std::vector<std::string> forms = {"/KQ_Counter/Default", "/KQ_Counter/Default.json",
                                          "/KQ_Counter/Default.svg", "/KQ_Counter/Default?peek=1",
                                          "/KQ_Counter/Default.json?peek=1"};
  for (int servers : {1, 2}) {
    SCOPED_TRACE(std::to_string(servers) + " server(s)");
    std::vector<std::unique_ptr<testing::ServerProcess>> running;
    std::vector<std::filesystem::path> logs;
    for (int s = 0; s < servers; ++s) {
      logs.push_back(base_ / ("access-" + std::to_string(servers) + "-" + std::to_string(s)));
      // Started directly, since the fixture's server_ holds a single process. All servers of a
      // round share the site folder and environment, but each has its own port and its own log.
      running.push_back(std::make_unique<testing::ServerProcess>(
          std::vector<std::string>{KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0",
                                   "--threads", "2", "--access-log", logs.back().string(),
                                   "--access-log-format", "combined"},
          Env({})));
    }
    const int first = 30 + servers;          // the visitors of each round are new
    // A vector<bool> would pack neighbours into one byte, and workers writing different visitors
    // would then race. Here a worker writes just the element of the visitor it drew, and the main
    // thread reads after the joins.
    std::vector<char> counts(kVisitors, 0);  // one byte each: written by many threads
    std::atomic<int> next{0}, failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kConnections; ++t) {
      workers.emplace_back([&] {
        // The atomic increment hands each visitor to one worker. A worker ends when the number it
        // draws is past the last visitor.
        for (int i; (i = next++) < kVisitors;) {
          // Seeded by the visitor, not by the thread, so each visitor's forms and servers are the
          // same in every run, whichever worker takes it.
          std::mt19937 pick(static_cast<unsigned>(i));
          for (int call = 0; call < 2; ++call) {
            const size_t form = pick() % forms.size();
            if (form < 3) counts[static_cast<size_t>(i)] = 1;
            // Drawn anew for each call, so in the second round a visitor's two calls may reach
            // different servers, which must still count the address once between them.
            const uint16_t port = running[pick() % running.size()]->port();
            for (int attempt = 0;; ++attempt) {
              try {
                const auto r = testing::Fetch(port, forms[form], VisitorAddress(i, first));
                // A 503 is tried again with the same form and server, up to 100 times; one more is
                // a failure. Any other answer falls through to the break below.
                if (r.status == 503 && attempt < 100) continue;
                if (r.status != 200) ++failures;
              } catch (const std::exception&) {
                // Noted and not passed on: an exception that leaves a thread's function ends the
                // whole test program.
                ++failures;
              }
              break;
            }
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    // Read while the servers still run, and with a peek, so that the reading does not change the
    // total it is compared with.
    const std::string counted_json =
        testing::Fetch(running[0]->port(), "/KQ_Counter/Default.json?peek=1").body;
    for (auto& server : running) server->Stop();

    std::map<std::string, int> counted;
    long counted_calls = 0;
    for (const auto& log : logs) {
      for (const auto& line : Lines(log)) {
        const std::string outcome = LastWord(line);
        // Both outcomes stand for a call that raised the total; the rest, such as "known", are
        // passed over.
        if (outcome != "counted" && outcome != "first-of-day") continue;
        ++counted_calls;
        // A combined log line begins with the client's address, so the text up to the first space
        // is the key.
        ++counted[line.substr(0, line.find(' '))];
      }
    }
    int should_count = 0;
    for (int i = 0; i < kVisitors; ++i) {
      if (!counts[static_cast<size_t>(i)]) continue;
      ++should_count;
      EXPECT_EQ(counted[VisitorAddress(i, first)], 1) << VisitorAddress(i, first);
    }
    // The loop above checks the visitors that should be counted. This catches the others: an
    // address that called peeks alone but was counted would make the map larger.
    EXPECT_EQ(counted.size(), static_cast<size_t>(should_count));
    const long before = servers == 1 ? 0 : counted_total_;
    counted_total_ = before + counted_calls;
    // The comma closes the number, so that an expected total of 200 does not match an answer of
    // 2000.
    EXPECT_NE(counted_json.find("\"total\":" + std::to_string(counted_total_) + ","),
              std::string::npos)
        << counted_json << " after " << counted_calls << " counted calls";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FormsE2e, ::testing::Values(Engine::kFile, Engine::kPostgres),
                         [](const auto& info) {
                           // GoogleTest appends this to the test's name, where it allows letters,
                           // digits and underscores.
                           return info.param == Engine::kFile ? "file" : "postgres";
                         });

// Uses the fixture's environment without a database URL and is not parameterized, so these tests
// run once.
class BadgeE2e : public E2eFixture {};

// What xmllint reads as the text of the badge's n-th <text> (1-based).
std::string BadgeText(const std::filesystem::path& file, int n) {
  // SVG elements are in a namespace, so a plain //text would match nothing; local-name() looks
  // past it. A missing n-th element gives "", which fails the comparison.
  const auto run = testing::RunCommand(
      {"/usr/bin/xmllint", "--xpath",
       "string((//*[local-name()='text'])[" + std::to_string(n) + "])", file.string()});
  std::string text = run.out;
  if (text.ends_with('\n')) text.pop_back();  // xmllint's own
  return text;
}

TEST_F(BadgeE2e, HostileLabelsAreEscapedCutAndKeepTheBadgeWellFormed) {
  Init();
  Serve();
  ASSERT_EQ(Get("/KQ_Counter/Default").status, 200);
  const std::string long_label(200, 'x');
  struct Case {
    std::string query;  // the labels as sent
    std::string today;  // the first label as the badge shows it
    std::string total;  // the second
  };
  // Beyond the escaping of markup, the cases hold these rules: a missing or empty label falls back
  // to the default, 200 letters are cut to 64, and + is a space. The bytes FF and FE, not valid
  // UTF-8, become one U+FFFD each, while control characters and U+FFFF, which XML does not allow,
  // are dropped. The label "&amp;" must come back as those five characters, so its ampersand is
  // escaped again.
  const std::vector<Case> cases = {
      {"", "今日访问人数", "总访问人次"},
      {"?today_label=%3Cscript%3Ealert(1)%3C/script%3E&total_label=a%26b%22c%27d%3E",
       "<script>alert(1)</script>", "a&b\"c'd>"},
      {"?today_label=" + long_label + "&total_label=", std::string(64, 'x'), "总访问人次"},
      {"?today_label=Visitors+%E2%9C%93+%C3%BC&total_label=%E8%AE%BF%E5%AE%A2", "Visitors ✓ ü",
       "访客"},
      {"?today_label=a%FF%FEb&total_label=c%01%0A%0Dd%EF%BF%BF", "a\uFFFD\uFFFDb", "cd"},
      {"?today_label=]]%3E%3C!--&total_label=%26amp;", "]]><!--", "&amp;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = Get("/KQ_Counter/Default.svg" + c.query);
    ASSERT_EQ(r.status, 200);
    const auto file = base_ / ("badge-" + std::to_string(++n) + ".svg");
    // Must come before the BadgeText calls, as XmlProblems is what writes the file they read.
    EXPECT_EQ(XmlProblems(file, r.body), "") << r.body;
    EXPECT_EQ(BadgeText(file, 1), c.today);
    EXPECT_EQ(BadgeText(file, 2), "1");
    EXPECT_EQ(BadgeText(file, 3), c.total);
    EXPECT_EQ(BadgeText(file, 4), "1");
  }
  // Sized to its text: a longer label makes a wider badge.
  const auto width = [this](const std::string& query) {
    const std::string body = Get("/KQ_Counter/Default.svg" + query).body;
    // The 7 is the length of width=" and stoi stops at the closing quote. The first width in the
    // body is the one compared.
    const size_t at = body.find("width=\"") + 7;
    return std::stoi(body.substr(at));
  };
  EXPECT_LT(width("?today_label=a"), width("?today_label=aaaaaaaaaa"));
  // Four characters on both sides, so the width must follow the kind of character and not just
  // their number.
  EXPECT_LT(width("?today_label=aaaa"), width("?today_label=%E8%AE%BF%E8%AE%BF%E8%AE%BF%E8%AE%BF"));
}

TEST_F(BadgeE2e, TheScriptIsCachedAndValidatedAndCountsNobody) {
  Init();
  Serve();
  const auto script = Get("/KQ_Counter/Default.js", VisitorAddress(1));
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.Header("Cache-Control").find("max-age="), std::string::npos);
  const std::string etag = script.Header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_NE(script.body.find("data-kq-counter"), std::string::npos);
  EXPECT_EQ(Get("/sub/KQ_Counter/Default.js").status, 404);  // no counter there

  // Sending the tag back must give 304 with an empty body and the same tag; the request after it,
  // with another tag, must get the script again.
  const auto again = Get("/KQ_Counter/Default.js", VisitorAddress(1), {"If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("ETag"), etag);
  EXPECT_EQ(Get("/KQ_Counter/Default.js", VisitorAddress(1), {"If-None-Match: \"other\""}).status,
            200);
  // Fetching the script counted nobody.
  EXPECT_EQ(ParsedCounts(base_ / "c.json", Get("/KQ_Counter/Default.json?peek=1").body),
            "0 0 false");
}

TEST_F(BadgeE2e, TheStatisticsAsJsonHoldThePagesFiguresForTheClientsAllowed) {
  Init();
  Serve({"--statistics-allow", "127.0.0.1", "--visitor-addresses", "masked"});
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(Get("/KQ_Counter/Default", VisitorAddress(n)).status, 200);
  const auto r = Get("/KQ_Counter/Default.json?WCI=VIEW");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // No other site's script may read it through an allowed visitor.
  EXPECT_EQ(Get("/KQ_Counter/Default.json?WCI=VIEW", "127.0.0.1", {"Origin: https://other.example"})
                .Header("Access-Control-Allow-Origin"),
            "");
  const auto file = base_ / "statistics.json";
  std::ofstream(file, std::ios::binary) << r.body;
  const auto parsed = testing::RunCommand(
      {"/usr/bin/python3", "-c",
       "import json,sys\n"
       "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
       "print(d['total'], d['today'], d['month'], d['best_day']['count'],"
       " d['best_month']['count'], d['daily_average'], d['days'], d['date']==d['best_day']['date'],"
       " ' '.join(v['address'] for v in d['visitors']))",
       file.string()});
  EXPECT_EQ(parsed.out, "3 3 3 3 3 0 0 True 127.20.0.0 127.20.0.0 127.20.0.0\n") << parsed.err;
  // The page shows the same figures.
  const std::string page = FromGbk(Get("/KQ_Counter/Default?WCI=VIEW").body);
  EXPECT_NE(page.find("总访问数：</td><td width='300'>3</td>"), std::string::npos);
  EXPECT_NE(page.find("共计天数：</td><td width='300'>0</td>"), std::string::npos);
  EXPECT_NE(page.find("127.20.0.0"), std::string::npos);

  // As the page: refused to other clients, and in no other form.
  EXPECT_EQ(Get("/KQ_Counter/Default.json?WCI=VIEW", VisitorAddress(1)).status, 404);
  EXPECT_EQ(Get("/KQ_Counter/Default.svg?WCI=VIEW").status, 404);
  EXPECT_EQ(Get("/KQ_Counter/Default.json?WCI=DB_ADD").status, 404);
}

}  // namespace
}  // namespace kq::e2e
