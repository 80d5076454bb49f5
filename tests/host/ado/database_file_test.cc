// The database file: made encrypted with the password (readable by the
// sqlcipher tool, opaque to strings), opened only with the right password,
// never created by opening, and every refusal without the password in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "ado_fixture.h"

namespace kq::ado::testing {
namespace {

class DatabaseFileTest : public AdoFixture {
 protected:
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
    const std::string bytes = ReadFile(file().string() + suffix);
    for (const char* plain :
         {"PAGE_TB", "TEMP_TB", "PAGENAME", "default.asp", "203.0.113.1", "SQLite format 3"}) {
      EXPECT_EQ(bytes.find(plain), std::string::npos) << plain << " in derediz.mdb" << suffix;
    }
  }
  if (std::system("command -v strings >/dev/null 2>&1") == 0) {
    const std::string out = (dir_.path() / "strings.txt").string();
    ASSERT_EQ(std::system(("strings -n 4 '" + file().string() + "' > '" + out + "'").c_str()), 0);
    const std::string text = ReadFile(out);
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
  EXPECT_EQ(ReadFile(out), "default.asp|0|2026-01-01\n203.0.113.1|2026-12-22|09:05:01\n");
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
    EXPECT_EQ(ReadFile(folder / name), bytes);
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
  const std::string before = ReadFile(file());
  const std::string message =
      ExpectError(ErrorCode::kConfig, [&] { CreateCounterDatabase(*engine_, file(), "otherpwd"); });
  EXPECT_EQ(message.find("otherpwd"), std::string::npos);
  EXPECT_EQ(ReadFile(file()), before);

  // A failing script leaves no file behind.
  const auto broken = dir_.path() / "broken.mdb";
  EXPECT_THROW(engine_->CreateDatabase(broken.string(), kPassword, "CREATE TABLE (", "",
                                       Date::FromYmd(2026, 1, 1)),
               Error);
  EXPECT_FALSE(std::filesystem::exists(broken));
}

// A file replaced on disk (renamed over the old one) is the file of the next
// unit of work, although connections to the old one are pooled and their
// texts and plans kept: another database is read, another password refused.
// (Only reads run on the old file here: a write leaves the last writer's
// connection, and with it the old file's write-ahead log beside the path,
// open until the next write.)
TEST_F(DatabaseFileTest, AReplacedFileIsTheOneTheNextUnitOfWorkReads) {
  {
    auto writer = std::make_unique<Provider>(regional_, engine_);
    std::swap(provider_, writer);
    AddVisitors(2, Date::FromYmd(2026, 12, 22));
    std::swap(provider_, writer);
  }
  auto work = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Visits(work, "10.0.0.2"), 1);
  EXPECT_EQ(Open(work, "Select * From PAGE_TB")->Field("FIRSTDAY"),
            Value(Date::FromYmd(2026, 1, 1)));
  work->Commit();

  const auto fresh = dir_.path() / "fresh.mdb";
  CreateCounterDatabase(*engine_, fresh, kPassword, Date::FromYmd(2020, 2, 29));
  std::filesystem::rename(fresh, file());
  work = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Visits(work, "10.0.0.2"), 0);
  EXPECT_EQ(Open(work, "Select * From PAGE_TB")->Field("FIRSTDAY"),
            Value(Date::FromYmd(2020, 2, 29)));
  work->Commit();

  CreateCounterDatabase(*engine_, fresh, "otherpwd");
  std::filesystem::rename(fresh, file());
  OpenFails(ErrorCode::kAccessDenied, conn());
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
