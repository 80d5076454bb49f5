/*
 * Gives tests a PostgreSQL to work on, in two ways: a fresh database on a server named by an
 * environment variable, or a private cluster driven through a shell script. The SQL helpers open a
 * new connection for each call, so no session state carries over from one to the next. Both
 * classes tie cleanup to their destructors.
 */
#include "support/pg_support.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kq::testing {
namespace {

struct Conn {
  PGconn* c;
  explicit Conn(const std::string& url) {
    // The final argument 1 makes libpq expand dbname, so a whole connection URL may stand there.
    const char* keys[] = {"dbname", nullptr};
    const char* values[] = {url.c_str(), nullptr};
    c = PQconnectdbParams(keys, values, 1);
    if (PQstatus(c) != CONNECTION_OK) {
      // The message belongs to the connection, so it is copied before PQfinish frees it. The
      // destructor does not run when the constructor throws.
      std::string why = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("cannot connect to the test server: " + why);
    }
  }
  ~Conn() { PQfinish(c); }
};

std::string Shell(const std::string& text) {
  std::string out = "'";
  // A quote inside single quotes has to close them, add an escaped quote and open them again: it's
  // becomes 'it'\''s'.
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace

std::optional<std::string> TestDatabaseUrl() {
  const char* url = std::getenv("KQ_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {url, "5", nullptr};
  // Asks only whether the server accepts connections; a wrong user or password is not noticed
  // here.
  if (PQpingParams(keys, values, 1) != PQPING_OK) return std::nullopt;
  return std::string(url);
}

std::string WithDatabase(const std::string& url, const std::string& database) {
  const auto query = url.find('?');
  const std::string head = url.substr(0, query);
  const auto slash = head.rfind('/');
  return head.substr(0, slash + 1) + database +
         (query == std::string::npos ? "" : url.substr(query));
}

void RunSql(const std::string& url, const std::string& sql) {
  Conn conn(url);
  PGresult* r = PQexec(conn.c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string why = PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) throw std::runtime_error("SQL failed: " + why);
}

std::string QueryValue(const std::string& url, const std::string& sql) {
  Conn conn(url);
  PGresult* r = PQexec(conn.c, sql.c_str());
  std::string out;
  // No rows and an SQL NULL both give "". A statement that returns no result set is an error here,
  // unlike in RunSql.
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string why = PQresultErrorMessage(r);
  PQclear(r);
  if (!ok) throw std::runtime_error("SQL failed: " + why);
  return out;
}

PgTestDatabase::PgTestDatabase(const std::string& base_url) : base_url_(base_url) {
  static std::atomic<int> counter{0};
  // The process id keeps test programs running side by side apart; the counter does so within one
  // process.
  name_ = "kq_t_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  // Sent over a connection to the "postgres" database, since the new one does not exist yet.
  RunSql(WithDatabase(base_url_, "postgres"), "CREATE DATABASE " + name_);
  url_ = WithDatabase(base_url_, name_);
}

PgTestDatabase::~PgTestDatabase() {
  try {
    // FORCE ends sessions still open on the database, which would otherwise block the drop.
    // Failures are swallowed because a destructor must not throw.
    RunSql(WithDatabase(base_url_, "postgres"),
           "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

PgCluster::PgCluster() {
  std::string pattern = "/tmp/kq-pgc-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  ::rmdir(dir_.c_str());  // the script makes it, owned by the cluster's user
  // A failed start does not throw here, unlike in Start(); url_ is just not set. A host that is a
  // directory path makes libpq use the Unix socket in it.
  if (Script("start") == 0) url_ = "postgresql://kq@/kq?host=" + dir_ + "/socket";
}

PgCluster::~PgCluster() { Script("remove"); }

int PgCluster::Script(const char* command) const {
  // command goes in unquoted and must be a plain word. Only standard output is dropped, so the
  // script's errors still show.
  const std::string cmd = "bash " + Shell(std::string(KQ_SOURCE_DIR) + "/scripts/pg-cluster.sh") +
                          " " + command + " " + Shell(dir_) + " >/dev/null";
  return std::system(cmd.c_str());
}

void PgCluster::Stop() { Script("stop"); }
void PgCluster::Kill() { Script("kill"); }
void PgCluster::Start() {
  if (Script("start") != 0) throw std::runtime_error("the test cluster did not start");
}

std::string PgCluster::Secret() const {
  // If the file cannot be opened, getline reads nothing and the result is "".
  std::ifstream in(dir_ + "/secret");
  std::string secret;
  std::getline(in, secret);
  return secret;
}

}  // namespace kq::testing
