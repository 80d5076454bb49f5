// AdoFixture: a temporary folder holding a real, encrypted counter database
// made from data/schema.sql and data/initial.sql, a Provider over the
// SQLCipher engine, and helpers to open record sets and count rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/ado/ado.h"
#include "host/ado/provider.h"
#include "host/ado/workspace.h"
#include "host/core/error.h"
#include "host/core/regional.h"
#include "host/pg/pg_engine.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "support/pg_support.h"
#include "support/temp_site.h"

namespace kq::ado::testing {

inline constexpr char kPassword[] = "qzxjkvwp";

using kq::testing::ReadText;
using TempDir = kq::testing::TempFolder;

// The connection text the counter builds: the folder, "\derediz.mdb", the password.
inline std::string ConnectionTextFor(const std::filesystem::path& folder,
                                     const std::string& password = kPassword,
                                     const std::string& file = "derediz.mdb") {
  return "Driver={Microsoft Access Driver (*.mdb)}; DBQ=" + folder.string() + "\\" + file +
         ";PWD=" + password + ";";
}

// A counter database made as `init` makes one, with the tests' password.
inline void CreateCounterDatabase(Engine& engine, const std::filesystem::path& file,
                                  const std::string& password = kPassword,
                                  Date first_day = kq::testing::DefaultFirstDay()) {
  kq::testing::CreateCounterDatabase(engine, file, password, first_day);
}

class AdoFixture : public ::testing::Test {
 protected:
  explicit AdoFixture(sqlcipher::SqlCipherOptions options = {})
      : regional_(RegionalSettings::Create()),
        engine_(std::make_shared<sqlcipher::SqlCipherEngine>(options)) {
    CreateCounterDatabase(*engine_, file());
    provider_ = std::make_unique<Provider>(regional_, engine_);
  }

  // For a fixture on PostgreSQL (call from SetUp): the provider works on a
  // fresh test database instead, on the schema of the site dir_'s counter;
  // the test is skipped when there is no server.
  void UsePostgres() {
    KQ_REQUIRE_POSTGRES(url);
    database_ = std::make_unique<kq::testing::PgTestDatabase>(*url);
    pg::PgOptions options;
    options.url = database_->url();
    options.site_root = std::filesystem::canonical(dir_.path()).string();
    folder_ = std::filesystem::path(options.site_root) / "KQ_Counter";
    std::filesystem::create_directories(folder_);
    active_ = std::make_shared<pg::PgEngine>(options);
    CreateCounterDatabase(*active_, file());
    provider_ = std::make_unique<Provider>(regional_, active_);
  }

  std::filesystem::path file() const { return folder_ / "derediz.mdb"; }
  std::string conn() const { return ConnectionTextFor(folder_); }

  std::shared_ptr<Recordset> Open(const std::shared_ptr<Workspace>& work, const std::string& sql) {
    auto rs = std::make_shared<Recordset>(work);
    rs->CursorType = adOpenStatic;
    rs->CursorLocation = adUseClient;
    rs->LockType = adLockOptimistic;
    rs->Open(sql, conn());
    return rs;
  }

  // Rows of the visitor table, read in a unit of work of its own.
  int64_t VisitorCount() {
    auto work = provider_->BeginWork(AccessMode::kRead);
    const int64_t n = Open(work, "Select Count(*) AS RECNUM From TEMP_TB")->Field("RECNUM").AsInt();
    work->Commit();
    return n;
  }

  // The page row's total, read in a unit of work of its own.
  int64_t CommittedTotal() {
    auto work = provider_->BeginWork(AccessMode::kRead);
    const int64_t total = Open(work, "Select TOTAL From PAGE_TB Where PAGENAME = 'default.asp'")
                              ->Field("TOTAL")
                              .AsInt();
    work->Commit();
    return total;
  }

  // Adds n to the page row's total in `work`; returns the total read first.
  int64_t AddToTotal(const std::shared_ptr<Workspace>& work, int64_t n) {
    auto rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
    const int64_t seen = rs->Field("TOTAL").AsInt();
    rs->SetField("TOTAL", Value(seen + n));
    rs->Update();
    rs->Close();
    return seen;
  }

  // Adds visitor rows in one committed unit of work.
  void AddVisitors(int count, Date day, const std::string& prefix = "10.0.0.") {
    auto work = provider_->BeginWork(AccessMode::kWrite);
    auto rs = Open(work, "Select * From TEMP_TB");
    for (int i = 1; i <= count; ++i) {
      rs->AddNew();
      rs->SetField("IP", prefix + std::to_string(i));
      rs->SetField("VDATE", day);
      rs->SetField("VTIME", TimeOfDay::FromHms(9, 5, static_cast<unsigned>(i % 60)));
      rs->Update();
    }
    rs->Close();
    work->Commit();
  }

  TempDir dir_;
  std::filesystem::path folder_ = dir_.path();  // where the connection text's file is
  RegionalSettings regional_;
  std::shared_ptr<sqlcipher::SqlCipherEngine> engine_;
  std::shared_ptr<Engine> active_ = engine_;  // the provider's
  std::unique_ptr<kq::testing::PgTestDatabase> database_;
  std::unique_ptr<Provider> provider_;
};

// The engines a test suite runs on, each test once on each.
enum class EngineKind { kFile, kPostgres };
inline std::string EngineName(const ::testing::TestParamInfo<EngineKind>& info) {
  return info.param == EngineKind::kFile ? "File" : "Postgres";
}
#define KQ_ADO_ON_EVERY_ENGINE(suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Engines, suite,                                               \
                           ::testing::Values(::kq::ado::testing::EngineKind::kFile,      \
                                             ::kq::ado::testing::EngineKind::kPostgres), \
                           ::kq::ado::testing::EngineName)

// An AdoFixture on each engine in turn.
class EnginesFixture : public AdoFixture, public ::testing::WithParamInterface<EngineKind> {
 protected:
  void SetUp() override {
    if (GetParam() == EngineKind::kPostgres) UsePostgres();
  }
  bool postgres() const { return GetParam() == EngineKind::kPostgres; }
};

// Runs f, which must throw a kq::Error with the code; returns its message.
template <class F>
std::string ExpectError(ErrorCode code, F&& f) {
  try {
    f();
  } catch (const Error& e) {
    EXPECT_EQ(ErrorCodeName(e.code()), std::string(ErrorCodeName(code))) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error thrown, expected " << ErrorCodeName(code);
  return "";
}

}  // namespace kq::ado::testing
