// kq_bench_fill_visitors: adds visitor rows of today to a site's counter
// database, fast, for the benchmarks that need a large visitor table.
//
//   kq_bench_fill_visitors DIR ROWS [--address-offset K]
//
// The rows go in through the data-access layer (a Recordset's AddNew and
// Update) in one unit of work, so they are committed together: addresses
// 127.100.0.0 + K upward (never the 127.0.0.1 or 127.1.x.x of the load
// clients), today's date and a time of day. The page row is left as it is:
// these rows are the visitor table's size, not counted visits. The database
// password comes from the settings (KQ_COUNTER_DB_PASSWORD or the config
// file), never from the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "cli/settings.h"
#include "db/counter_database.h"
#include "db/sql_texts.h"
#include "host/ado/ado.h"
#include "host/ado/provider.h"
#include "host/ado/workspace.h"
#include "host/core/clock.h"
#include "host/core/error.h"
#include "host/core/regional.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace {

constexpr uint32_t kFirstRow = 0x7F640000;  // 127.100.0.0

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string AddressText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--address-offset")) {
      std::fprintf(stderr, "usage: kq_bench_fill_visitors DIR ROWS [--address-offset K]\n");
      return 2;
    }
    const std::string folder = std::string(argv[1]) + "/KQ_Counter";
    const long rows = std::strtol(argv[2], nullptr, 10);
    const long offset = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 0;
    if (rows < 0 || offset < 0 || kFirstRow + static_cast<uint64_t>(rows + offset) > 0x7FFFFFFE) {
      std::fprintf(stderr, "kq_bench_fill_visitors: ROWS and K must keep within 127.0.0.0/8\n");
      return 2;
    }
    const kq::Settings settings = kq::Settings::Load({}, GetEnv);
    const auto password = settings.Get("db_password");
    if (!password) throw kq::Error(kq::ErrorCode::kConfig, "db_password", "no database password");

    const auto started = std::chrono::steady_clock::now();
    const kq::RegionalSettings regional = kq::RegionalSettings::Create();
    kq::ado::Provider provider(regional, std::make_shared<kq::sqlcipher::SqlCipherEngine>());
    const kq::Instant now = kq::SystemClock().Read();
    auto work = provider.BeginWork(kq::ado::AccessMode::kWrite);
    {
      kq::ado::Recordset rs(work);
      rs.Open(std::string(kq::db::sql::kVisitorByAddress) + "none'",
              kq::db::ConnectionText(folder, *password));
      for (long i = 0; i < rows; ++i) {
        rs.AddNew();
        rs.SetField("IP", kq::Value(AddressText(static_cast<uint32_t>(kFirstRow + offset + i))));
        rs.SetField("VDATE", now.date);
        rs.SetField("VTIME", kq::TimeOfDay{static_cast<int32_t>(i % 86400)});
        rs.Update();
      }
      rs.Close();
    }
    work->Commit();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("added %ld visitor rows of today in %.1f s\n", rows, seconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kq_bench_fill_visitors: %s\n", e.what());
    return 1;
  }
}
