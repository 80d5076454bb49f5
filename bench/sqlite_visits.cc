// kq_bench_sqlite_visits: the reference for durable new visitors. SQLite
// (the same SQLCipher library, an encrypted file with the counter's schema)
// runs the visit's row-and-counter transaction, one transaction per visit:
//
//   BEGIN IMMEDIATE;
//   INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES (?, ?, ?);
//   UPDATE PAGE_TB SET TOTAL = TOTAL + 1, TODAY = TODAY + 1,
//                      TOMONTH = TOMONTH + 1 WHERE PAGENAME = 'default.asp';
//   COMMIT;
//
// with journal_mode=WAL and synchronous=FULL, so each commit syncs the log
// once, as a counted visit must be durable before its answer. Statements are
// prepared once per thread.
//
//   kq_bench_sqlite_visits FILE [--threads N] [--count N] [--seconds S]
//
// FILE must not exist (it is made, keyed with a random raw key, and left for
// the caller to remove). --threads connections (default 1) run transactions
// at once, each waiting for the write lock as SQLite's busy handler does.
// Prints one line: visits, seconds, rate, p50_us, p99_us, total, exact.
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string file;
  unsigned threads = 1;
  uint64_t count = 10000;
  double seconds = 10;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "kq_bench_sqlite_visits: %s\n"
               "usage: kq_bench_sqlite_visits FILE [--threads N] [--count N] [--seconds S]\n",
               why);
  std::exit(2);
}

[[noreturn]] void Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "kq_bench_sqlite_visits: %s: %s\n", what,
               db != nullptr ? sqlite3_errmsg(db) : "no handle");
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(db, sql);
}

std::string RandomKey() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "x'";
  for (int i = 0; i < 64; ++i) key += kHex[random() & 15];
  return key + "'";
}

sqlite3* Open(const std::string& file, const std::string& key) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    Fail(db, "opening the file");
  }
  if (sqlite3_key(db, key.data(), static_cast<int>(key.size())) != SQLITE_OK) Fail(db, "keying");
  sqlite3_busy_timeout(db, 10000);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "PRAGMA synchronous=FULL");
  return db;
}

sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) Fail(db, sql);
  return stmt;
}

void Run(sqlite3* db, sqlite3_stmt* stmt, const char* what) {
  if (sqlite3_step(stmt) != SQLITE_DONE) Fail(db, what);
  sqlite3_reset(stmt);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("no file");
  o.file = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("no value for " + arg).c_str());
    const char* v = argv[++i];
    if (arg == "--threads") {
      o.threads = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--count") {
      o.count = std::strtoull(v, nullptr, 10);
    } else if (arg == "--seconds") {
      o.seconds = std::strtod(v, nullptr);
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.threads == 0 || o.count == 0 || o.seconds <= 0) Usage("threads, count, seconds above 0");
  struct stat st {};
  if (::stat(o.file.c_str(), &st) == 0) Usage("the file exists already");

  const std::string key = RandomKey();
  {
    sqlite3* db = Open(o.file, key);
    Exec(db, std::string(kq::db::SchemaSql()).c_str());
    Exec(db,
         "INSERT INTO PAGE_TB (PAGENAME, TOTAL, TODAY, TOMONTH, DAYMAX, MONTHMAX, DATETEMP, "
         "FIRSTDAY) VALUES ('default.asp', 0, 0, 0, 0, 0, date('now'), date('now'))");
    sqlite3_close_v2(db);
  }

  std::atomic<uint64_t> next{0};
  std::mutex mutex;
  std::vector<int64_t> latencies;  // µs, one per visit
  latencies.reserve(o.count);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  auto worker = [&] {
    sqlite3* db = Open(o.file, key);
    sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* insert = Prepare(db,
                                   "INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES (?1, "
                                   "date('now'), time('now'))");
    sqlite3_stmt* update = Prepare(db,
                                   "UPDATE PAGE_TB SET TOTAL = TOTAL + 1, TODAY = TODAY + 1, "
                                   "TOMONTH = TOMONTH + 1 WHERE PAGENAME = 'default.asp'");
    sqlite3_stmt* commit = Prepare(db, "COMMIT");
    std::vector<int64_t> mine;
    for (;;) {
      const uint64_t n = next.fetch_add(1);
      if (n >= o.count || Clock::now() >= deadline) break;
      const Clock::time_point t0 = Clock::now();
      const std::string ip = "127." + std::to_string(1 + (n >> 16)) + "." +
                             std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
      Run(db, begin, "BEGIN IMMEDIATE");
      sqlite3_bind_text(insert, 1, ip.data(), static_cast<int>(ip.size()), SQLITE_TRANSIENT);
      Run(db, insert, "inserting the visitor row");
      Run(db, update, "updating the page row");
      Run(db, commit, "COMMIT");
      mine.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    }
    for (sqlite3_stmt* stmt : {begin, insert, update, commit}) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    std::lock_guard lock(mutex);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  };
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.threads; ++i) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  int64_t total = -1;
  {
    sqlite3* db = Open(o.file, key);
    sqlite3_stmt* read = Prepare(db, "SELECT TOTAL FROM PAGE_TB");
    if (sqlite3_step(read) == SQLITE_ROW) total = sqlite3_column_int64(read, 0);
    sqlite3_finalize(read);
    sqlite3_close_v2(db);
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) -> long long {
    if (latencies.empty()) return 0;
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  const auto visits = static_cast<long long>(latencies.size());
  std::printf(
      "threads=%u visits=%lld seconds=%.3f rate=%.1f p50_us=%lld p99_us=%lld total=%lld "
      "exact=%s\n",
      o.threads, visits, seconds, seconds > 0 ? visits / seconds : 0.0, pct(0.50), pct(0.99),
      static_cast<long long>(total), total == visits ? "yes" : "no");
  return total == visits ? 0 : 1;
}
