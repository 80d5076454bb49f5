// The PostgreSQL server of the tests: the throw-away cluster that ctest
// starts (scripts/pg-cluster.sh, URL in KQ_TEST_DATABASE_URL), a fresh
// database on it for each test, and private clusters for the tests that
// stop and start their server.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kq::testing {

// The test cluster's URL, when KQ_TEST_DATABASE_URL is set and a server
// answers there.
std::optional<std::string> TestDatabaseUrl();

// Skips the running test, saying why, when there is no test server.
#define KQ_REQUIRE_POSTGRES(url_var)                                                    \
  const std::optional<std::string> url_var = ::kq::testing::TestDatabaseUrl();          \
  if (!url_var) {                                                                       \
    GTEST_SKIP() << "no PostgreSQL server: KQ_TEST_DATABASE_URL is unset or no server " \
                    "answers there (ctest starts one with scripts/pg-cluster.sh)";      \
  }

// `url` with its database name replaced.
std::string WithDatabase(const std::string& url, const std::string& database);

// Runs SQL on the database of `url` (no rows wanted); throws on failure.
void RunSql(const std::string& url, const std::string& sql);
// The first column of the first row of a query, or "" for none.
std::string QueryValue(const std::string& url, const std::string& sql);

// A new, empty database on the server of `base_url`, dropped at the end.
class PgTestDatabase {
 public:
  explicit PgTestDatabase(const std::string& base_url);
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;
  const std::string& url() const { return url_; }

 private:
  std::string base_url_;
  std::string name_;
  std::string url_;
};

// A cluster of the test's own (for tests that stop its server), in a new
// folder, removed at the end. Start() makes and starts it; ok() is false
// when PostgreSQL is not installed.
class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }  // of its database "kq"
  const std::string& dir() const { return dir_; }
  void Stop();   // fast shutdown
  void Kill();   // immediate shutdown
  void Start();  // again
  // The password of the role kq_secret, which logs in only with it.
  std::string Secret() const;

 private:
  int Script(const char* command) const;
  std::string dir_;
  std::string url_;
};

}  // namespace kq::testing
