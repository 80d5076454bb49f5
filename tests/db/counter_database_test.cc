// DB_RST and DB_COM on real database files, through the in-process host.
#include "db/counter_database.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/sql_texts.h"
#include "host/ado/provider.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "support/in_process_host.h"
#include "support/temp_site.h"

namespace kq::db {
namespace {

// The fixture makes its files with this password and Probe opens them with it, so the two must
// agree.
constexpr char kPassword[] = "asdfghjk";

// The file name is joined with a backslash even when the folder is written with forward slashes.
TEST(ConnectionTextTest, IsExactlyTheDriverTextWithFolderAndPassword) {
  EXPECT_EQ(ConnectionText("/srv/site/KQ_Counter", "abcdefgh"),
            "Driver={Microsoft Access Driver (*.mdb)}; DBQ=/srv/site/KQ_Counter\\derediz.mdb;"
            "PWD=abcdefgh;");
}

// QuoteText adds no surrounding quotes; the caller's SQL supplies them. Doubling each inner quote
// keeps the whole input inside one SQL literal.
TEST(QuoteTextTest, DoublesQuotesOnly) {
  EXPECT_EQ(sql::QuoteText("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(sql::QuoteText("' OR '1'='1"), "'' OR ''1''=''1");
}

// A component that runs a test body as its Start event.
class Probe final : public CounterDatabase {
 public:
  explicit Probe(std::function<void(Probe&)> body)
      : CounterDatabase(kPassword), body_(std::move(body)) {}
  // The body receives the probe itself and works through the members made public below. No
  // NextItem is set and there are no items to find.
  void Start() override { body_(*this); }
  WebItem* FindItem(std::string_view) override { return nullptr; }

  using CounterDatabase::CONN_TEXT;
  using CounterDatabase::DB_CMD;
  using CounterDatabase::DB_CONN;
  using CounterDatabase::REC_SET;
  using CounterDatabase::SQL_TEXT;

 private:
  std::function<void(Probe&)> body_;
};

class CounterDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<sqlcipher::SqlCipherEngine>();
    provider_ = std::make_unique<ado::Provider>(regional_, engine_);
  }
  // Releases the provider ahead of the regional settings and engine it was built from.
  void TearDown() override { provider_.reset(); }
  // AddCounter gives the path of the database file; Run needs the folder that holds it.
  std::filesystem::path MakeCounter(const std::string& name, Date first_day) {
    return site_.AddCounter(*engine_, kPassword, first_day, name).parent_path();
  }
  // Makes a new probe and host for each call, so calls share just the provider and the files. The
  // clock is fixed at 2026-12-22, which keeps results independent of the real date.
  testing::InProcessHost::Result Run(const std::filesystem::path& folder,
                                     std::function<void(Probe&)> body) {
    Probe probe(std::move(body));
    testing::InProcessHost host(*provider_, folder);
    return host.Run(probe, "", "127.0.0.1", Instant{Date::FromYmd(2026, 12, 22), TimeOfDay{}});
  }

  testing::TempSite site_{"kq-db"};
  RegionalSettings regional_ = RegionalSettings::Create();
  std::shared_ptr<sqlcipher::SqlCipherEngine> engine_;
  std::unique_ptr<ado::Provider> provider_;
};

// The two files differ in their first day, so a read from the wrong folder's file would show in
// the comparison.
TEST_F(CounterDatabaseTest, EachFolderUsesItsOwnFile) {
  const auto a = MakeCounter("a", Date::FromYmd(2020, 1, 1));
  const auto b = MakeCounter("b", Date::FromYmd(2021, 2, 2));
  for (const auto& [folder, want] :
       {std::pair{a, Date::FromYmd(2020, 1, 1)}, std::pair{b, Date::FromYmd(2021, 2, 2)}}) {
    Value first_day;
    // The init-capture gives the structured binding a plain reference name the lambda can capture.
    const auto result = Run(folder, [&, &folder = folder](Probe& p) {
      p.SQL_TEXT = sql::kAllPageRows;
      p.DB_RST();
      first_day = p.REC_SET["FIRSTDAY"];
      p.REC_SET->Close();
      EXPECT_EQ(p.CONN_TEXT, ConnectionText(folder.string(), kPassword));
    });
    // A failure in the body arrives as result.error, so it is checked before first_day, which
    // would still be empty.
    ASSERT_FALSE(result.error) << result.error_message;
    EXPECT_EQ(first_day, Value(want));
  }
}

// WebClass_Start leaves such an empty record set open for DB_ADD_Respond, which calls AddNew on it
// directly; this pins that hand-over.
TEST_F(CounterDatabaseTest, RecordSetOnAnEmptyResultAcceptsANewRow) {
  const auto folder = MakeCounter("c", Date::FromYmd(2020, 1, 1));
  const auto result = Run(folder, [](Probe& p) {
    // The constant ends inside an open quote, so the address is followed by the closing one.
    p.SQL_TEXT = std::string(sql::kVisitorByAddress) + "10.0.0.9'";
    p.DB_RST();
    EXPECT_EQ(p.REC_SET->AbsolutePosition(), -1);
    p.REC_SET->AddNew();
    p.REC_SET["IP"] = "10.0.0.9";
    p.REC_SET->Update();
    p.REC_SET->Close();
    // Queries again after closing, so the row found comes from the database and not from the
    // record set that added it.
    p.SQL_TEXT = std::string(sql::kVisitorByAddress) + "10.0.0.9'";
    p.DB_RST();
    EXPECT_NE(p.REC_SET->AbsolutePosition(), -1);
    p.REC_SET->Close();
  });
  ASSERT_FALSE(result.error) << result.error_message;
}

// No DB_RST runs first, so DB_COM has to open the connection itself. The date is the fixed day Run
// gives the host.
TEST_F(CounterDatabaseTest, DbComGivesACommandOnItsOwnConnection) {
  const auto folder = MakeCounter("d", Date::FromYmd(2020, 1, 1));
  const auto result = Run(folder, [](Probe& p) {
    p.DB_COM();
    EXPECT_TRUE(p.DB_CONN->IsOpen());
    p.DB_CMD->CommandText = "Delete From TEMP_TB Where VDATE <> #2026/12/22#";
    p.DB_CMD->Execute();
  });
  ASSERT_FALSE(result.error) << result.error_message;
}

// The folder exists but the database file does not. SQLite's default open would create a missing
// file, hence the check that none appears; the message must not carry the password either.
TEST_F(CounterDatabaseTest, MissingFileFailsAtOpenAndCreatesNothing) {
  const auto folder = site_.root() / "none" / "KQ_Counter";
  std::filesystem::create_directories(folder);
  const auto result = Run(folder, [](Probe& p) {
    p.SQL_TEXT = sql::kAllPageRows;
    p.DB_RST();
  });
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, ErrorCode::kNotFound);
  EXPECT_EQ(result.error_message.find(kPassword), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder / "derediz.mdb"));
}

// The file is made with kPassword and opened with another, which must end in kAccessDenied rather
// than kNotFound.
TEST_F(CounterDatabaseTest, WrongPasswordIsRefusedWithoutShowingIt) {
  const auto folder = MakeCounter("e", Date::FromYmd(2020, 1, 1));
  class WrongPassword final : public CounterDatabase {
   public:
    WrongPassword() : CounterDatabase("zzzzzzzz") {}
    void Start() override {
      SQL_TEXT = sql::kAllPageRows;
      DB_RST();
    }
    WebItem* FindItem(std::string_view) override { return nullptr; }
  } wrong;
  testing::InProcessHost host(*provider_, folder);
  // An empty Instant is enough, as the failing open reads no date.
  const auto result = host.Run(wrong, "", "127.0.0.1", Instant{});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, ErrorCode::kAccessDenied);
  EXPECT_EQ(result.error_message.find("zzzzzzzz"), std::string::npos);
}

}  // namespace
}  // namespace kq::db
