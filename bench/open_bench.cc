// The cost of opening a record set (and reading its first row) on a visitor
// table of 100 rows and of 1,000,000 rows, side by side. Rows are read
// lazily, so an Open must cost the same on both; Count(*) is shown for
// contrast, as it reads the whole table by nature.
//
// RepeatVisit times the whole read-only unit of work of a repeat visitor's
// plain call, as the visit check runs it: the visitors of the day, the
// visitor's own row, the page row's counts, each on a new record set with
// the connection text rebuilt, then the commit; on one thread and on three
// at once (the pool, its kept texts and the file's locks shared).
//
// Run: kq_bench_open [--benchmark_filter=...]. The two database files are
// made in a temporary folder at start (filling the large one takes a while;
// KQ_BENCH_SMALL_ONLY=1 makes only the small one).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "db/counter_database.h"
#include "db/sql_texts.h"
#include "host/ado/ado.h"
#include "host/ado/provider.h"
#include "host/ado/workspace.h"
#include "host/core/regional.h"
#include "host/core/text.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace {

using kq::Date;
using kq::TimeOfDay;
using kq::Value;
using kq::ado::AccessMode;
using kq::ado::Provider;
using kq::ado::Recordset;

constexpr char kPassword[] = "benchpwd";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Database {
  std::string folder;
  std::string connection_text;
  int rows = 0;
};

Database Make(kq::ado::Engine& engine, Provider& provider, const std::filesystem::path& root,
              int rows, Date day) {
  Database db;
  db.folder = (root / std::to_string(rows)).string();
  std::filesystem::create_directories(db.folder);
  db.rows = rows;
  db.connection_text = "Driver={Microsoft Access Driver (*.mdb)}; DBQ=" + db.folder +
                       "\\derediz.mdb;PWD=" + kPassword + ";";
  const std::string data = std::string(KQ_SOURCE_DIR) + "/data/";
  engine.CreateDatabase(db.folder + "/derediz.mdb", kPassword, ReadFile(data + "schema.sql"),
                        ReadFile(data + "initial.sql"), day);
  auto work = provider.BeginWork(AccessMode::kWrite);
  Recordset rs(work);
  rs.Open("Select * From TEMP_TB Where IP = 'none'", db.connection_text);
  for (int i = 0; i < rows; ++i) {
    rs.AddNew();
    rs.SetField("IP", Value("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) +
                            "." + std::to_string(i & 255)));
    rs.SetField("VDATE", day);
    rs.SetField("VTIME", TimeOfDay{i % 86400});
    rs.Update();
  }
  rs.Close();
  work->Commit();
  return db;
}

// One request's read: a unit of work, Open, the first row's field, Close, Commit.
void OpenInRequest(benchmark::State& state, Provider* provider, const Database* db, std::string sql,
                   std::string field) {
  for (auto _ : state) {
    auto work = provider->BeginWork(AccessMode::kRead);
    Recordset rs(work);
    rs.Open(sql, db->connection_text);
    benchmark::DoNotOptimize(rs.Field(field));
    rs.Close();
    work->Commit();
  }
  state.counters["rows"] = db->rows;
}

// Open, first row and Close alone, in one long unit of work.
void OpenOnly(benchmark::State& state, Provider* provider, const Database* db, std::string sql) {
  auto work = provider->BeginWork(AccessMode::kRead);
  for (auto _ : state) {
    Recordset rs(work);
    rs.Open(sql, db->connection_text);
    benchmark::DoNotOptimize(rs.Field("IP"));
    rs.Close();
  }
  work->Commit();
  state.counters["rows"] = db->rows;
}

// A repeat visitor's plain call: what the visit check opens and reads when the
// day has visitors and the address is one of them.
void RepeatVisit(benchmark::State& state, Provider* provider, const Database* db, std::string today,
                 std::string address) {
  namespace sql = kq::db::sql;
  for (auto _ : state) {
    auto work = provider->BeginWork(AccessMode::kRead);
    auto open = [&](const std::string& text) {
      auto rs =
          std::dynamic_pointer_cast<Recordset>(provider->CreateObject("ADODB.Recordset", work));
      rs->CursorType = kq::ado::adOpenStatic;
      rs->CursorLocation = kq::ado::adUseClient;
      rs->LockType = kq::ado::adLockOptimistic;
      rs->Open(text, kq::db::ConnectionText(db->folder, kPassword));
      return rs;
    };
    auto rs = open(kq::Concat(sql::kVisitorsOfDay, today, "#"));
    benchmark::DoNotOptimize(rs->AbsolutePosition());
    rs->Close();
    rs = open(kq::Concat(sql::kVisitorByAddress, sql::QuoteText(address), "'"));
    if (rs->AbsolutePosition() == -1) state.SkipWithError("the address is not a visitor");
    rs->Close();
    rs = open(std::string(sql::kSnippetCounts));
    benchmark::DoNotOptimize(rs->Field("TODAY"));
    benchmark::DoNotOptimize(rs->Field("TOTAL"));
    rs->Close();
    work->Commit();
  }
  state.counters["rows"] = benchmark::Counter(db->rows, benchmark::Counter::kAvgThreads);
}

// A new engine connection (what a pool miss costs): keyed with the cached
// raw key, against a passphrase open that derives the key every time.
void Connect(benchmark::State& state, kq::ado::Engine* engine, const Database* db) {
  for (auto _ : state) {
    auto connection = engine->Connect(db->folder + "/derediz.mdb", kPassword);
    benchmark::DoNotOptimize(connection->FindTable("PAGE_TB"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string root = (std::filesystem::temp_directory_path() / "kq-bench-XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 1;

  const kq::RegionalSettings regional = kq::RegionalSettings::Create();
  auto engine = std::make_shared<kq::sqlcipher::SqlCipherEngine>();
  Provider provider(regional, engine);
  const Date day = Date::FromYmd(2026, 12, 22);
  const std::string today = "#" + regional.FormatDate(day) + "#";
  const Database small = Make(*engine, provider, root, 100, day);
  const char* small_only = std::getenv("KQ_BENCH_SMALL_ONLY");
  const bool make_large = small_only == nullptr || std::string(small_only) != "1";
  const Database large = make_large ? Make(*engine, provider, root, 1000000, day) : Database{};

  const std::pair<const char*, std::string> queries[] = {
      {"SelectAll", "Select * From TEMP_TB"},
      {"SelectToday", "Select * From TEMP_TB Where VDATE = " + today},
      {"SelectAddress", "Select * From TEMP_TB Where IP = '10.0.0.42'"},
  };
  for (const Database* db : {&small, &large}) {
    if (db->rows == 0) continue;
    benchmark::RegisterBenchmark(("RepeatVisit/rows:" + std::to_string(db->rows)).c_str(),
                                 RepeatVisit, &provider, db, regional.FormatDate(day),
                                 std::string("10.0.0.42"))
        ->Threads(1)
        ->Threads(3)
        ->UseRealTime();
    for (const auto& [name, sql] : queries) {
      const std::string suffix = std::string(name) + "/rows:" + std::to_string(db->rows);
      benchmark::RegisterBenchmark(("OpenInRequest/" + suffix).c_str(), OpenInRequest, &provider,
                                   db, sql, std::string("IP"));
      benchmark::RegisterBenchmark(("OpenOnly/" + suffix).c_str(), OpenOnly, &provider, db, sql);
    }
    benchmark::RegisterBenchmark(("OpenInRequest/Count/rows:" + std::to_string(db->rows)).c_str(),
                                 OpenInRequest, &provider, db,
                                 "Select Count(*) AS RECNUM From TEMP_TB", std::string("RECNUM"));
  }
  benchmark::RegisterBenchmark("Connect/CachedRawKey", Connect, engine.get(), &small);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
