// The maintenance commands against the real binary and a running server:
// backup (read back with Debian's sqlcipher tool), export and import, rekey.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

namespace fs = std::filesystem;

// Each test drives the counter binary as separate processes on a throwaway site and judges the
// exit code, the messages and what is then stored. Stored data is read along two independent
// paths: the binary's own export, and the sqlcipher shell opening the database file directly. The
// fixture's password is the one in force unless a test passes another through the environment for
// a single command. Order matters: import and rekey need the server stopped, while backup and
// export also run beside it.
class MaintenanceTest : public E2eFixture {
 protected:
  // Runs SQL in the sqlcipher shell on a file keyed with `password` ("": no
  // key). The key goes in an init file, off the command line.
  testing::CommandResult Sqlcipher(const fs::path& file, const std::string& password,
                                   const std::string& sql) const {
    // Each call rewrites the same init file, so two calls must not overlap within a test. The
    // password is pasted between single quotes as it stands, so it must not contain one.
    const fs::path init = base_ / "key.sql";
    // The temporary stream is closed at the end of this statement, so the key is on disk before
    // the shell starts. An empty password leaves an empty file.
    std::ofstream(init) << (password.empty() ? "" : "PRAGMA key = '" + password + "';\n");
    // The shell runs the init file before the SQL argument; a key given after the first read of
    // the file would come too late.
    return testing::RunCommand(
        {"/usr/bin/sqlcipher", "-batch", "-init", init.string(), file.string(), sql});
  }

  // Visits the counter of a folder from an address; the reply's status.
  int Visit(const std::string& from, const std::string& folder = "") {
    // The folder is pasted into the URL, so it needs its trailing slash: "news/" gives
    // /news/KQ_Counter/Default.
    return Get("/" + folder + "KQ_Counter/Default", from).status;
  }

  // Unlike Visit, this takes the folder without a slash, since the path operator adds it; "" gives
  // the site's own counter.
  fs::path Database(const std::string& folder = "") const {
    return site() / folder / "KQ_Counter" / "derediz.mdb";
  }
};

// Copies taken under load can't be compared with a moving database, so they are checked for inner
// consistency and bounds; only a last copy, taken at rest, is compared row by row.
TEST_F(MaintenanceTest, BackupUnderLoadIsAConsistentEncryptedCopy) {
  Init();
  Serve();
  // New visitors, each from an address of its own, until told to stop.
  std::atomic<bool> stop{false};
  // A visit raises sent before its request and counted after its answer, so a total read from any
  // copy can't exceed sent.
  std::atomic<int> counted{0}, sent{0};
  std::thread load([&] {
    for (int i = 0; !stop; ++i) {
      const std::string from =
          "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
      ++sent;
      try {
        // A failed request must not escape the thread, as that would end the whole test program;
        // it just leaves counted behind sent.
        if (testing::Fetch(server_->port(), "/KQ_Counter/Default", from).status == 200) ++counted;
      } catch (const std::exception&) {
      }
    }
  });
  while (counted < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<fs::path> copies;
  int counted_meanwhile = 0;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(base_ / ("copy-" + std::to_string(i) + ".db"));
    const int before = counted;
    const auto r = Command({"backup", site().string(), copies.back().string()});
    // Only visitors answered while a backup command ran are added, which shows that backups don't
    // shut the server out for their whole run.
    counted_meanwhile += counted - before;
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  stop = true;
  // After the join both counters are final, so the checks below can use them as fixed numbers.
  load.join();
  EXPECT_GT(counted_meanwhile, 0) << "the server counted nobody while the backups ran";

  int64_t previous_total = 0;
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.string());
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An unencrypted SQLite file begins with this text.
    EXPECT_FALSE(testing::ReadText(copy).starts_with("SQLite format 3")) << "a plaintext copy";
    // One moment of the database: each visitor of the day has one row.
    const auto r = Sqlcipher(copy, kPassword,
                             "PRAGMA integrity_check; SELECT TODAY = (SELECT count(*) FROM "
                             "TEMP_TB), TOTAL FROM PAGE_TB;");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The shell prints "ok" for the integrity check, then a row such as "1|57": 1 because TODAY
    // equals the number of visitor rows, and 57 as TOTAL. A copy mixing two moments would give
    // "0|".
    std::istringstream lines(r.out);
    std::string check, row;
    std::getline(lines, check);
    std::getline(lines, row);
    EXPECT_EQ(check, "ok");
    ASSERT_TRUE(row.starts_with("1|")) << row;
    const int64_t total = std::stoll(row.substr(2));
    // The copies were taken one after another, so a later one can't hold a smaller total.
    EXPECT_GE(total, previous_total);
    EXPECT_LE(total, sent);
    previous_total = total;

    // Setting a wrong key raises no error by itself; the failure comes with the first read, hence
    // the SELECT. The empty string tries the file with no key.
    for (const std::string password : {"", "wrongpwd"}) {
      const auto locked = Sqlcipher(copy, password, "SELECT count(*) FROM PAGE_TB;");
      EXPECT_NE(locked.exit_code, 0) << password;
      EXPECT_NE(locked.err.find("not a database"), std::string::npos) << locked.err;
    }
  }

  // With the load stopped a copy matches the live database exactly.
  const fs::path still = base_ / "still.db";
  // This backup still runs beside the live server; the server is stopped only afterwards, before
  // the shell opens the live file.
  ASSERT_EQ(Command({"backup", site().string(), still.string()}).exit_code, 0);
  StopServer();
  for (const char* sql : {"SELECT * FROM PAGE_TB;", "SELECT * FROM TEMP_TB;"}) {
    const auto copied = Sqlcipher(still, kPassword, sql);
    const auto live = Sqlcipher(Database(), kPassword, sql);
    // Without this check, two failed reads would both print nothing and pass as equal.
    ASSERT_EQ(live.exit_code, 0) << live.err;
    EXPECT_TRUE(copied.out == live.out)
        << sql << " differs: " << copied.out.size() << " bytes in the copy, " << live.out.size()
        << " live; the copy's page row: "
        << Sqlcipher(still, kPassword, "SELECT * FROM PAGE_TB;").out
        << "live: " << Sqlcipher(Database(), kPassword, "SELECT * FROM PAGE_TB;").out;
  }
  // Each load address was used once, so each 200 stands for one new visitor: 57 such answers must
  // give "57" and the shell's newline.
  EXPECT_EQ(Sqlcipher(still, kPassword, "SELECT TOTAL FROM PAGE_TB;").out,
            std::to_string(counted.load()) + "\n");

  // Never over an existing file.
  const std::string before = testing::ReadText(copies[0]);
  const auto again = Command({"backup", site().string(), copies[0].string()});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.err.find("never overwrites"), std::string::npos) << again.err;
  EXPECT_EQ(testing::ReadText(copies[0]), before);
  // Nor with a wrong password, which leaves no file behind.
  const fs::path wrong = base_ / "wrong.db";
  // The wrong password applies to this command only; later calls get the fixture's again.
  const auto refused =
      Command({"backup", site().string(), wrong.string()}, {"KQ_COUNTER_DB_PASSWORD=wrongpwd"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("the database password is wrong"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(wrong));
}

// A hand-written file with a value of every kind, and its visitors.
constexpr char kRows[] = R"({"format": "kq-counter rows 1",
 "page": {"PAGENAME": "default.asp", "TOTAL": 120, "TODAY": 2, "TOMONTH": 30, "DAYMAX": 9,
          "THEDAY": "2026-11-03", "MONTHMAX": 88, "THEMONTH": "2026/11",
          "DATETEMP": "2026-12-20", "FIRSTDAY": "2026-10-01"},
 "visitors": [{"IP": "192.0.2.7", "VDATE": "2026-12-20", "VTIME": "10:04:59"},
              {"IP": "2001:db8::1", "VDATE": "2026-12-20", "VTIME": "23:59:59"}]}
)";

TEST_F(MaintenanceTest, ExportThenImportIntoAFreshFolderGivesTheSameStatisticsPage) {
  // Only this counter is told its first day here, so the matching exports below cover that field
  // as well as the counts.
  ASSERT_EQ(Command({"init", site().string(), "--first-day", "2026-01-01"}).exit_code, 0);
  Init("copy");
  Serve();
  for (const char* from : {"127.0.5.1", "127.0.5.2", "127.0.5.3", "127.0.5.1", "127.0.5.4"}) {
    ASSERT_EQ(Visit(from), 200);
  }
  const auto exported = Command({"export", site().string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_NE(exported.out.find("\"TOTAL\":4,"), std::string::npos) << exported.out;
  std::ofstream(base_ / "rows.json") << exported.out;

  // With the server stopped: beside it, import is refused.
  StopServer();
  const auto imported =
      Command({"import", (site() / "copy").string(), (base_ / "rows.json").string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(imported.out.find("replaced its visitor rows with the file's 4"), std::string::npos)
      << imported.out;
  Serve();

  // The same caller asks for both pages, so nothing in them can differ by address. Viewing must
  // not count it either, as the export below has to equal the one taken before.
  const auto original = Get("/KQ_Counter/Default?WCI=VIEW", "127.0.5.9");
  const auto copy = Get("/copy/KQ_Counter/Default?WCI=VIEW", "127.0.5.9");
  ASSERT_EQ(original.status, 200);
  EXPECT_EQ(copy.body, original.body);
  // The page is GBK, so it is converted before the search. Finding a visitor's address rules out
  // two equal pages that show no rows.
  EXPECT_NE(FromGbk(copy.body).find("127.0.5.4"), std::string::npos);
  EXPECT_EQ(Command({"export", (site() / "copy").string()}).out, exported.out);

  // Counting goes on from the carried-over counts; known visitors stay known.
  ASSERT_EQ(Visit("127.0.5.2", "copy/"), 200);
  ASSERT_EQ(Visit("127.0.5.5", "copy/"), 200);
  EXPECT_NE(Command({"export", (site() / "copy").string()}).out.find("\"TOTAL\":5,"),
            std::string::npos);
}

TEST_F(MaintenanceTest, ImportChecksEveryValueAndStoresAllOrNothing) {
  Init();
  const std::string file = (base_ / "rows.json").string();
  std::ofstream(file) << kRows;
  const auto good = Command({"import", site().string(), file});
  ASSERT_EQ(good.exit_code, 0) << good.err;
  // This export is the baseline that each refused import below must leave untouched.
  const std::string stored = Command({"export", site().string()}).out;
  // Export writes no spaces, unlike the input. The commas after the counts stop "TODAY":2 from
  // also matching 20.
  for (const char* value :
       {"\"TOTAL\":120,", "\"TODAY\":2,", "\"TOMONTH\":30,", "\"DAYMAX\":9,",
        "\"THEDAY\":\"2026-11-03\"", "\"MONTHMAX\":88,", "\"THEMONTH\":\"2026/11\"",
        "\"DATETEMP\":\"2026-12-20\"", "\"FIRSTDAY\":\"2026-10-01\"",
        R"({"IP":"192.0.2.7","VDATE":"2026-12-20","VTIME":"10:04:59"})",
        R"({"IP":"2001:db8::1","VDATE":"2026-12-20","VTIME":"23:59:59"})"}) {
    EXPECT_NE(stored.find(value), std::string::npos) << value << "\n" << stored;
  }

  // Each case replaces one piece of the valid file and names the text the error must contain.
  struct Case {
    const char* from;
    const char* to;
    const char* says;
  };
  // The refused totals include 18446744073709551615, the largest unsigned 64-bit value, which a
  // signed 64-bit number can't hold.
  const Case cases[] = {
      {"\"TOTAL\": 120", "\"TOTAL\": -1", "page.TOTAL must be a whole number"},
      {"\"TOTAL\": 120", "\"TOTAL\": \"120\"", "page.TOTAL must be a whole number"},
      {"\"TOTAL\": 120", "\"TOTAL\": 12.5", "page.TOTAL must be a whole number"},
      {"\"TOTAL\": 120", "\"TOTAL\": 18446744073709551615", "page.TOTAL must be a whole number"},
      {"\"DAYMAX\": 9", "\"DAYMAX\": null", "page.DAYMAX must be a whole number"},
      {"\"2026-10-01\"", "\"2026-02-30\"", "page.FIRSTDAY must be a date"},
      {"\"2026-10-01\"", "null", "page.FIRSTDAY must be a date"},
      {"\"2026-11-03\"", "\"3.11.2026\"", "page.THEDAY must be a date"},
      {"\"2026/11\"", "\"2026/13\"", "page.THEMONTH must be a year and month"},
      {"\"TOTAL\"", "\"TOTALS\"", "unknown key \"TOTALS\""},
      {"\"TODAY\": 2, ", "", "page lacks the key \"TODAY\""},
      {"default.asp", "other.asp", "page.PAGENAME must be \"default.asp\""},
      {"rows 1", "rows 2", "format must be"},
      // The page is right; the second visitor is not.
      {"\"23:59:59\"", "\"24:00:00\"", "visitors[1].VTIME must be a time of day"},
      {"\"2001:db8::1\"", "\"a b\"", "visitors[1].IP must be a network address"},
      {"\"VDATE\": \"2026-12-20\", \"VTIME\": \"23", "\"VTIME\": \"23",
       "visitors[1] lacks the key \"VDATE\""},
      {"]}", "]", "is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = kRows;
    // The last match is taken, so a pattern found in both visitors would change the second,
    // visitors[1]. A pattern no longer in the sample fails the test instead of importing an
    // unchanged file.
    const auto at = text.rfind(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(c.from).size(), c.to);
    // Every count raised by one, so that a partial store would show.
    for (const auto& [from, to] : {std::pair{"\"TODAY\": 2", "\"TODAY\": 3"},
                                   std::pair{"\"MONTHMAX\": 88", "\"MONTHMAX\": 89"}}) {
      // The case that removes TODAY leaves nothing to raise there, so the pair is skipped;
      // MONTHMAX still goes from 88 to 89.
      if (const auto p = text.find(from); p != std::string::npos) {
        text.replace(p, std::string(from).size(), to);
      }
    }
    std::ofstream(base_ / "bad.json") << text;
    const auto r = Command({"import", site().string(), (base_ / "bad.json").string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // For the visitors[1] cases the page and the first visitor are valid, so this fails if import
    // stores rows before it has checked them all.
    EXPECT_EQ(Command({"export", site().string()}).out, stored);
  }
}

TEST_F(MaintenanceTest, RekeyChangesThePasswordOfEveryCounterOfTheSite) {
  Init();
  Init("news");
  Serve();
  ASSERT_EQ(Visit("127.0.6.1"), 200);
  ASSERT_EQ(Visit("127.0.6.1", "news/"), 200);
  const std::vector<std::string> new_password = {"KQ_COUNTER_NEW_DB_PASSWORD=Tr0ub4dor&3"};

  // A running server holds the files: refused, and nothing changes.
  const auto busy = Command({"rekey", site().string(), "--busy-timeout-ms", "200"}, new_password);
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_NE(busy.err.find("a server serves the counter in"), std::string::npos) << busy.err;
  // Export still opens the second counter with the old password, so the refused rekey did not
  // change it.
  EXPECT_EQ(Command({"export", (site() / "news").string()}).exit_code, 0);
  StopServer();

  // The new password is the one in force.
  const auto same =
      Command({"rekey", site().string()}, {std::string("KQ_COUNTER_NEW_DB_PASSWORD=") + kPassword});
  EXPECT_NE(same.exit_code, 0);
  const auto bad = Command({"rekey", site().string()}, {"KQ_COUNTER_NEW_DB_PASSWORD=a;b"});
  EXPECT_NE(bad.err.find("the new password must"), std::string::npos) << bad.err;

  // This run opens the files with the old password, so it also depends on the two refusals above
  // having changed nothing.
  const auto r = Command({"rekey", site().string()}, new_password);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each counter had one visit, so each must read 1 with the new password and fail with the old
  // one.
  for (const fs::path& file : {Database(), Database("news")}) {
    EXPECT_NE(r.out.find(file.string()), std::string::npos) << r.out;
    const auto read = Sqlcipher(file, "Tr0ub4dor&3", "SELECT TOTAL FROM PAGE_TB;");
    EXPECT_EQ(read.out, "1\n") << read.err;
    EXPECT_NE(Sqlcipher(file, kPassword, "SELECT TOTAL FROM PAGE_TB;").exit_code, 0);
  }
  EXPECT_NE(r.out.find("db_password"), std::string::npos);
  EXPECT_NE(r.out.find("KQ_COUNTER_DB_PASSWORD"), std::string::npos) << r.out;
  // The output names the settings to update but must not show the password; searching for its
  // plain beginning also catches a form where the & is escaped.
  EXPECT_EQ(r.out.find("Tr0ub4dor"), std::string::npos);

  // The fixture still supplies the old password here, so the server must refuse at the start.
  const auto old = Command({"serve", site().string(), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(old.exit_code, 2);
  EXPECT_NE(old.err.find("the database password is wrong"), std::string::npos) << old.err;

  Serve({}, {"KQ_COUNTER_DB_PASSWORD=Tr0ub4dor&3"});
  ASSERT_EQ(Visit("127.0.6.2"), 200);
  StopServer();
  EXPECT_EQ(Sqlcipher(Database(), "Tr0ub4dor&3", "SELECT TOTAL FROM PAGE_TB;").out, "2\n");

  // Without the variable the new password is the first line of the input.
  const auto piped = testing::RunCommand(
      {"/bin/sh", "-c", "printf 'third pass\\r\\nignored\\n' | \"$0\" rekey \"$1\"", KQ_BINARY,
       site().string()},
      Env({"KQ_COUNTER_DB_PASSWORD=Tr0ub4dor&3"}));
  // The shell gets the binary as $0 and the site as $1, so their paths need no quoting. A
  // pipeline's exit code is that of its last command, here rekey.
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  // Opening with exactly "third pass" shows that the carriage return and the second line were
  // dropped. This counter had no further visit, so its total is still 1.
  EXPECT_EQ(Sqlcipher(Database("news"), "third pass", "SELECT TOTAL FROM PAGE_TB;").out, "1\n");
}

// A server serves its counters from the moment it starts, before it has
// opened any of them: rekey and import are refused beside it, whichever
// folder they name, and it goes on counting with the password it has.
TEST_F(MaintenanceTest, RekeyAndImportAreRefusedBesideAServerJustStarted) {
  Init();
  Init("news");
  const std::string rows = (base_ / "rows.json").string();
  std::ofstream(rows) << kRows;
  Serve();
  // No visit is made before the refusals, since a request would make the server open a database
  // and the case of a server just started would be lost.
  const std::string before = Command({"export", (site() / "news").string()}).out;
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"rekey", site().string()}},
      {{"rekey", (site() / "news").string()}},
      {{"import", site().string(), rows}},
      {{"import", (site() / "news").string(), rows}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const auto r = Command(c.args, {"KQ_COUNTER_NEW_DB_PASSWORD=Tr0ub4dor&3"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("a server serves the counter in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Command({"export", (site() / "news").string()}).out, before);
  EXPECT_EQ(Visit("127.0.6.3"), 200);
  EXPECT_EQ(Visit("127.0.6.3", "news/"), 200);
  StopServer();
  // The same file is accepted once the server is gone, so the refusals above were not about its
  // contents.
  const auto r = Command({"import", (site() / "news").string(), rows});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // And while a command holds a folder, no server starts on it.
  const int folder = ::open((site() / "news" / "KQ_Counter").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // The test takes the lock on the counter folder itself, standing in for a rekey or import at
  // work.
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  // This has to run before the close below, which releases the lock.
  const auto serve = Command({"serve", site().string(), "--listen", "127.0.0.1:0"});
  ::close(folder);
  EXPECT_EQ(serve.exit_code, 2);
  EXPECT_NE(serve.err.find("a maintenance command (rekey or import) is changing the counter in"),
            std::string::npos)
      << serve.err;
}

}  // namespace
}  // namespace kq::e2e
