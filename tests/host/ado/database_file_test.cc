// The database file: made encrypted with the password (readable by the
// sqlcipher tool, opaque to strings), opened only with the right password,
// never created by opening, and every refusal without the password in it;
// a file replaced while the provider runs is the one read and written next;
// opening connections keeps the locks of those open, so another process
// never removes the log they write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "ado_fixture.h"

namespace kq::ado::testing {
namespace {

class DatabaseFileTest : public AdoFixture {
 protected:
  explicit DatabaseFileTest(sqlcipher::SqlCipherOptions options = {}) : AdoFixture(options) {}

  // Opens a record set on the file named by the connection text in a fresh
  // workspace; returns the error's message.
  std::string OpenFails(ErrorCode code, const std::string& connection_text) {
    auto work = provider_->BeginWork(AccessMode::kRead);
    Recordset rs(work);
    const std::string message =
        ExpectError(code, [&] { rs.Open("Select * From PAGE_TB", connection_text); });
    EXPECT_FALSE(rs.IsOpen());
    EXPECT_EQ(message.find(kPassword), std::string::npos) << message;
    EXPECT_EQ(message.find("wrongpwd"), std::string::npos) << message;
    return message;
  }

  // Rows of the visitor table with this address.
  int Visits(const std::shared_ptr<Workspace>& work, const std::string& ip) {
    int n = 0;
    for (auto rs = Open(work, "Select * From TEMP_TB Where IP = '" + ip + "'"); !rs->Eof();
         rs->MoveNext()) {
      ++n;
    }
    return n;
  }

  // Renames a fresh counter database, counting from `first_day`, over the file.
  void ReplaceFile(Date first_day) {
    const auto fresh = dir_.path() / "fresh.mdb";
    CreateCounterDatabase(*engine_, fresh, kPassword, first_day);
    std::filesystem::rename(fresh, file());
  }

  // With the provider gone, another engine (no connection, key or page of
  // this process) finds the file sound, holding just these visitors.
  void ExpectSoundWithVisitors(const std::vector<Value>& ips) {
    provider_.reset();
    sqlcipher::SqlCipherEngine other;
    auto connection = other.Connect(file().string(), kPassword);
    auto check = connection->Prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check->Step());
    EXPECT_EQ(check->Column(0), Value("ok"));
    auto rows = connection->Prepare("SELECT IP FROM TEMP_TB ORDER BY IP");
    std::vector<Value> found;
    while (rows->Step()) found.push_back(rows->Column(0));
    EXPECT_EQ(found, ips);
  }

  void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

TEST_F(DatabaseFileTest, TheFileIsEncryptedAndOwnerOnly) {
  AddVisitors(1, Date::FromYmd(2026, 12, 22), "203.0.113.");
  provider_.reset();  // closes the pooled connections: the WAL is folded back

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* suffix : {"", "-wal"}) {
    const std::string bytes = ReadText(file().string() + suffix);
    for (const char* plain :
         {"PAGE_TB", "TEMP_TB", "PAGENAME", "default.asp", "203.0.113.1", "SQLite format 3"}) {
      EXPECT_EQ(bytes.find(plain), std::string::npos) << plain << " in derediz.mdb" << suffix;
    }
  }
  if (std::system("command -v strings >/dev/null 2>&1") == 0) {
    const std::string out = (dir_.path() / "strings.txt").string();
    ASSERT_EQ(std::system(("strings -n 4 '" + file().string() + "' > '" + out + "'").c_str()), 0);
    const std::string text = ReadText(out);
    EXPECT_EQ(text.find("TEMP_TB"), std::string::npos);
    EXPECT_EQ(text.find("203.0.113"), std::string::npos);
  }
}

TEST_F(DatabaseFileTest, TheSqlcipherToolOpensItWithThePassword) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the sqlcipher tool is not installed";
  }
  AddVisitors(1, Date::FromYmd(2026, 12, 22), "203.0.113.");
  provider_.reset();
  const auto script = dir_.path() / "script.sql";
  const auto out = dir_.path() / "out.txt";
  WriteFile(script, "PRAGMA key = '" + std::string(kPassword) +
                        "';\nSELECT PAGENAME, TOTAL, FIRSTDAY FROM PAGE_TB;\n"
                        "SELECT IP, VDATE, VTIME FROM TEMP_TB;\n");
  const std::string command = "sqlcipher '" + file().string() + "' < '" + script.string() +
                              "' > '" + out.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadText(out), "default.asp|0|2026-01-01\n203.0.113.1|2026-12-22|09:05:01\n");
}

TEST_F(DatabaseFileTest, AnotherProcessNeverTakesOverTheLogOfOpenConnections) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the sqlcipher tool is not installed";
  }
  // Opening more connections must keep the locks of those open: were they
  // dropped, the tool would take the file as unused when it closes, fold the
  // log into it and remove the log these connections still write.
  auto first = engine_->Connect(file().string(), kPassword);
  auto second = engine_->Connect(file().string(), kPassword);
  auto third = engine_->Connect(file().string(), kPassword);
  const std::string wal = file().string() + "-wal";
  struct stat before {};
  ASSERT_EQ(::stat(wal.c_str(), &before), 0);
  const auto script = dir_.path() / "read.sql";
  WriteFile(script, "PRAGMA key = '" + std::string(kPassword) + "';\nSELECT TOTAL FROM PAGE_TB;\n");
  const std::string command =
      "sqlcipher '" + file().string() + "' < '" + script.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  struct stat after {};
  ASSERT_EQ(::stat(wal.c_str(), &after), 0) << "the log was removed";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the log was replaced";
}

TEST_F(DatabaseFileTest, OpeningRefusesWhatIsNotTheCounterDatabase) {
  const std::filesystem::path folder = dir_.path();
  // A wrong password, then the right one still works (nothing was cached).
  const std::string wrong =
      OpenFails(ErrorCode::kAccessDenied, ConnectionTextFor(folder, "wrongpwd"));
  EXPECT_NE(wrong.find("password is wrong"), std::string::npos) << wrong;
  auto work = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Open(work, "Select * From PAGE_TB")->Field("TOTAL"), Value(0));
  work->Commit();

  // A missing file is not created.
  const std::string missing =
      OpenFails(ErrorCode::kNotFound, ConnectionTextFor(folder, kPassword, "missing.mdb"));
  EXPECT_NE(missing.find("missing.mdb"), std::string::npos) << missing;
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.mdb"));
  OpenFails(ErrorCode::kNotFound, ConnectionTextFor(folder / "nofolder", kPassword));

  // Files that are no counter database, each left as it was.
  std::string garbage(4096, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7919 % 251);
  const std::string plaintext = std::string("SQLite format 3\0", 16) + std::string(1008, '\0');
  const std::pair<const char*, std::string> foreign[] = {
      {"garbage.mdb", garbage}, {"plain.mdb", plaintext}, {"empty.mdb", ""}, {"short.mdb", "abc"}};
  for (const auto& [name, bytes] : foreign) {
    SCOPED_TRACE(name);
    WriteFile(folder / name, bytes);
    OpenFails(ErrorCode::kAccessDenied, ConnectionTextFor(folder, kPassword, name));
    EXPECT_EQ(ReadText(folder / name), bytes);
  }
  std::filesystem::create_directory(folder / "dir.mdb");
  OpenFails(ErrorCode::kNotFound, ConnectionTextFor(folder, kPassword, "dir.mdb"));

  // Connection texts naming another driver or lacking a key.
  OpenFails(ErrorCode::kNotFound,
            "Driver={SQL Server}; DBQ=" + file().string() + ";PWD=" + std::string(kPassword) + ";");
  OpenFails(ErrorCode::kConfig,
            "Driver={Microsoft Access Driver (*.mdb)}; DBQ=" + file().string() + ";");
  OpenFails(ErrorCode::kConfig,
            "Driver={Microsoft Access Driver (*.mdb)}; PWD=" + std::string(kPassword) + ";");
}

TEST_F(DatabaseFileTest, CreateRefusesAnExistingFileAndLeavesItAlone) {
  const std::string before = ReadText(file());
  const std::string message =
      ExpectError(ErrorCode::kConfig, [&] { CreateCounterDatabase(*engine_, file(), "otherpwd"); });
  EXPECT_EQ(message.find("otherpwd"), std::string::npos);
  EXPECT_EQ(ReadText(file()), before);

  // A failing script leaves no file behind.
  const auto broken = dir_.path() / "broken.mdb";
  EXPECT_THROW(engine_->CreateDatabase(broken.string(), kPassword, "CREATE TABLE (", "",
                                       Date::FromYmd(2026, 1, 1)),
               Error);
  EXPECT_FALSE(std::filesystem::exists(broken));
}

// A file replaced on disk (renamed over the old one) is the file of the next
// unit of work, although connections to the old one are pooled (the last
// writer's among them) and their texts and plans kept: another database is
// read, another password refused.
TEST_F(DatabaseFileTest, AReplacedFileIsTheOneTheNextUnitOfWorkReads) {
  AddVisitors(2, Date::FromYmd(2026, 12, 22));
  auto work = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Visits(work, "10.0.0.2"), 1);
  EXPECT_EQ(Open(work, "Select * From PAGE_TB")->Field("FIRSTDAY"),
            Value(Date::FromYmd(2026, 1, 1)));
  work->Commit();

  ReplaceFile(Date::FromYmd(2020, 2, 29));
  work = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Visits(work, "10.0.0.2"), 0);
  EXPECT_EQ(Open(work, "Select * From PAGE_TB")->Field("FIRSTDAY"),
            Value(Date::FromYmd(2020, 2, 29)));
  work->Commit();

  const auto fresh = dir_.path() / "fresh.mdb";
  CreateCounterDatabase(*engine_, fresh, "otherpwd");
  std::filesystem::rename(fresh, file());
  OpenFails(ErrorCode::kAccessDenied, conn());
}

// Writes after the replacement land in the new file and leave it sound: the
// old file's write-ahead log, which would sit beside the path as long as a
// connection to the old file is open, is never read into the new one.
TEST_F(DatabaseFileTest, AReplacedFileIsWrittenAndStaysSound) {
  AddVisitors(3, Date::FromYmd(2026, 12, 22));
  AddVisitors(2, Date::FromYmd(2026, 12, 23), "10.0.1.");
  EXPECT_EQ(VisitorCount(), 5);  // a read connection is pooled too

  ReplaceFile(Date::FromYmd(2020, 2, 29));
  EXPECT_EQ(VisitorCount(), 0);
  AddVisitors(1, Date::FromYmd(2020, 3, 1), "192.0.2.");
  AddVisitors(1, Date::FromYmd(2020, 3, 2), "198.51.100.");
  auto work = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Visits(work, "192.0.2.1"), 1);
  EXPECT_EQ(Visits(work, "10.0.0.1"), 0);
  EXPECT_EQ(Open(work, "Select * From PAGE_TB")->Field("FIRSTDAY"),
            Value(Date::FromYmd(2020, 2, 29)));
  work->Commit();
  ExpectSoundWithVisitors({"192.0.2.1", "198.51.100.1"});
}

class ReplacedWhileInUseTest : public DatabaseFileTest {
 protected:
  ReplacedWhileInUseTest() : DatabaseFileTest({.busy_timeout = std::chrono::milliseconds(1000)}) {}
};

// A unit of work still on the old file when it is replaced holds off the new
// file: units that would open it wait for that unit to end, up to the busy
// timeout, then fail with kBusy and leave the new file untouched. Once the
// unit has ended (its connection closed, not pooled), the new file is read
// and written.
TEST_F(ReplacedWhileInUseTest, UnitsOnTheNewFileWaitForTheOldFilesLastUnit) {
  AddVisitors(2, Date::FromYmd(2026, 12, 22));
  auto old_work = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Visits(old_work, "10.0.0.1"), 1);
  ReplaceFile(Date::FromYmd(2020, 2, 29));

  ExpectError(ErrorCode::kBusy, [&] { VisitorCount(); });
  ExpectError(ErrorCode::kBusy, [&] { AddVisitors(1, Date::FromYmd(2020, 3, 1), "192.0.2."); });
  EXPECT_EQ(Visits(old_work, "10.0.0.2"), 1);  // still the old file's snapshot

  std::jthread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    old_work->Commit();
  });
  AddVisitors(1, Date::FromYmd(2020, 3, 1), "192.0.2.");
  ender.join();
  EXPECT_EQ(VisitorCount(), 1);
  ExpectSoundWithVisitors({"192.0.2.1"});
}

TEST_F(DatabaseFileTest, TwoFoldersUseTheirOwnFiles) {
  TempDir other_dir;
  CreateCounterDatabase(*engine_, other_dir.path() / "derediz.mdb", "otherpwd",
                        Date::FromYmd(2020, 2, 29));
  auto work = provider_->BeginWork(AccessMode::kRead);
  Recordset here(work), there(work);
  here.Open("Select * From PAGE_TB", conn());
  there.Open("Select * From PAGE_TB", ConnectionTextFor(other_dir.path(), "otherpwd"));
  EXPECT_EQ(here.Field("FIRSTDAY"), Value(Date::FromYmd(2026, 1, 1)));
  EXPECT_EQ(there.Field("FIRSTDAY"), Value(Date::FromYmd(2020, 2, 29)));
  work->Commit();
}

}  // namespace
}  // namespace kq::ado::testing
