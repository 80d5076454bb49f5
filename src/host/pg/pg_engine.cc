#include "host/pg/pg_engine.h"

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "host/core/ascii.h"
#include "host/core/iso_text.h"
#include "host/pg/pg_connection.h"
#include "host/pg/pg_deadline.h"
#include "host/pg/pg_pipelined_reader.h"
#include "host/pg/pg_schema.h"

namespace kq::pg {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kComponentSuffix = "/KQ_Counter/derediz.mdb";
// The device of every schema's identity: no file system has it.
constexpr dev_t kSchemaDevice = static_cast<dev_t>(0x6b712d7067ULL);  // "kq-pg"

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw Error(ErrorCode::kDatabase, "PostgreSQL", "SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// 63 bits of the schema name's hash: its advisory-lock key and identity.
int64_t KeyOf(const std::string& schema) {
  const std::string hex = Sha256Hex(schema);
  return static_cast<int64_t>(std::strtoull(hex.substr(0, 15).c_str(), nullptr, 16));
}

// A name as the schema spells it (upper case) into the catalog's, quoted.
std::string Name(const std::string& name) {
  std::string out = "\"";
  for (char c : AsciiLower(name)) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string Quote(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string Where(const ado::EngineQuery& q) {
  if (!q.where_column) return "";
  return " WHERE " + Name(*q.where_column) + " " + ado::CompareOpText(q.where_op) + " $1";
}

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// How long a wait for the server's answer may last (PgDeadline): a writer
// may wait up to the busy timeout for the lock, at the server.
std::chrono::milliseconds AnswerTimeout(const PgOptions& options) {
  return options.busy_timeout + options.session_timeout;
}

// Where the notices of every connection go (PgEngine::SetNoticeLog).
struct Notices {
  std::mutex mutex;
  std::function<void(std::string_view)> log;
};
Notices& TheNotices() {
  static Notices* notices = new Notices;  // never destroyed: connections may outlive anything
  return *notices;
}

void OnNotice(void* /*arg*/, const char* message) {
  std::string_view text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  Notices& notices = TheNotices();
  std::lock_guard lock(notices.mutex);
  if (notices.log) {
    notices.log("PostgreSQL: " + std::string(text));
  } else {
    std::fprintf(stderr, "kq-counter: PostgreSQL: %.*s\n", static_cast<int>(text.size()),
                 text.data());
  }
}

// A new connection on the URI; Error (kBusy: unreachable; kAccessDenied:
// the login refused) whose message never holds the URI. Over TCP, a link
// cut is found within the session timeout, even with no statement waiting:
// keepalives every second, and tcp_user_timeout for what goes unanswered
// (the URI's own settings of these are overridden).
Conn Open(const PgOptions& options) {
  const std::string timeout =
      std::to_string(std::max<long long>(2, options.busy_timeout.count() / 1000));
  const std::string user_timeout = std::to_string(options.session_timeout.count());
  const char* keys[] = {"dbname",           "connect_timeout",  "fallback_application_name",
                        "keepalives",       "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", nullptr};
  const char* values[] = {options.url.c_str(),  timeout.c_str(), "kq-counter", "1", "1", "1", "3",
                          user_timeout.c_str(), nullptr};
  Conn conn(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  if (conn == nullptr) throw Error(ErrorCode::kDatabase, "PostgreSQL", "out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(conn.get());
    const bool refused = PQconnectionNeedsPassword(conn.get()) ||
                         message.find("authentication failed") != std::string::npos ||
                         message.find("does not exist") != std::string::npos;
    throw Error(refused ? ErrorCode::kAccessDenied : ErrorCode::kBusy, "PostgreSQL",
                "cannot connect to the PostgreSQL server: " + RedactLibpqMessage(message));
  }
  PQsetNoticeProcessor(conn.get(), OnNotice, nullptr);
  return conn;
}

std::string Literal(PGconn* conn, const std::string& text) {
  char* quoted = PQescapeLiteral(conn, text.data(), text.size());
  if (quoted == nullptr) throw Error(ErrorCode::kConfig, "PostgreSQL", "an unusable setting value");
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

// The statements that set a new session up for `schema`.
std::string SessionSetup(PGconn* conn, const PgOptions& options, const std::string& schema) {
  return "SET search_path TO " + Quote(schema) +
         "; SET DateStyle TO ISO; SET client_encoding TO 'UTF8'; SET TimeZone TO " +
         Literal(conn, options.time_zone) + "; SET lock_timeout TO " +
         std::to_string(options.busy_timeout.count()) +
         "; SET idle_in_transaction_session_timeout TO 60000; SET tcp_keepalives_idle TO 1; "
         "SET tcp_keepalives_interval TO 1; SET tcp_user_timeout TO " +
         std::to_string(options.session_timeout.count());
}

void Run(PGconn* conn, const std::string& sql, const std::string& what) {
  Result r(PQexec(conn, sql.c_str()));
  const ExecStatusType status = PQresultStatus(r.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw PgError(conn, r.get(), what);
}

// The statements of a script, split at the ';' that end lines; pieces of
// only comments and blanks are left out.
std::vector<std::string> Statements(std::string_view script) {
  std::vector<std::string> out;
  std::string current;
  size_t at = 0;
  while (at < script.size()) {
    size_t end = script.find('\n', at);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(at, end - at);
    at = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line.substr(first).starts_with("--")) continue;
    current.append(line).append("\n");
    const auto last = line.find_last_not_of(" \t\r");
    if (line[last] == ';') {
      out.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) out.push_back(current);
  return out;
}

}  // namespace

std::string SchemaName(std::string_view relative_folder) {
  return "kq_" + Sha256Hex(relative_folder.empty() ? "." : relative_folder).substr(0, 60);
}

std::string ProcessTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    return tz[0] == ':' ? std::string(tz + 1) : std::string(tz);
  }
  std::error_code ec;
  const fs::path target = fs::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string text = target.string();
    const auto at = text.find("zoneinfo/");
    if (at != std::string::npos) return text.substr(at + 9);
  }
  std::ifstream in("/etc/timezone");
  std::string name;
  if (std::getline(in, name) && !name.empty()) return name;
  return "UTC";
}

std::string RedactUrl(std::string_view url) {
  std::string out(url);
  // postgresql://user:password@host/...: the part after the user's ':', up
  // to the last '@' before the parameters (a password may hold a raw '/' or
  // '@': libpq then reads part of it as the host or the database, and a
  // message must not show that part either).
  const auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    const auto start = scheme + 3;
    const auto query = out.find('?', start);
    const auto at = out.rfind('@', query == std::string::npos ? std::string::npos : query);
    if (at != std::string::npos && at >= start && (query == std::string::npos || at < query)) {
      const auto colon = out.find(':', start);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // password=... among the URI's parameters or a key=value text.
  for (size_t at = out.find("password="); at != std::string::npos;
       at = out.find("password=", at + 1)) {
    const auto value = at + 9;
    auto end = out.find_first_of("& ", value);
    if (end == std::string::npos) end = out.size();
    out.replace(value, end - value, "***");
  }
  return out;
}

std::string RedactLibpqMessage(std::string_view message) {
  std::string out;
  bool quoted = false;
  for (char c : message) {
    if (c == '"') {
      out += quoted ? "...\"" : "\"";
      quoted = !quoted;
    } else if (!quoted) {
      out += c == '\n' || c == '\t' ? ' ' : c;
    }
  }
  if (quoted) out += "...";  // an open quote: nothing after it shows
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void PgEngine::SetNoticeLog(std::function<void(std::string_view)> log) {
  Notices& notices = TheNotices();
  std::lock_guard lock(notices.mutex);
  notices.log = std::move(log);
}

std::string PgEngine::DatabaseName(const std::string& path) const {
  try {
    const Target target = TargetOf(path);
    return "the counter of the folder " + target.folder + " (schema " + target.schema +
           ") on the database server";
  } catch (const Error&) {
    return "a counter on the database server";
  }
}

struct PgEngine::ClockConnection {
  std::mutex mutex;
  Conn conn;
};

PgEngine::PgEngine(PgOptions options)
    : options_(std::move(options)), clock_(std::make_unique<ClockConnection>()) {
  if (options_.time_zone.empty()) options_.time_zone = ProcessTimeZone();
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(options_.url.c_str(), &error);
  if (parsed == nullptr) {
    // libpq's message quotes the text it could not read, which may be of
    // the password: that part is left out.
    const std::string why = RedactLibpqMessage(error != nullptr ? error : "out of memory");
    PQfreemem(error);
    throw Error(ErrorCode::kConfig, "database_url", "database_url is not a libpq URI: " + why);
  }
  PQconninfoFree(parsed);
  std::error_code ec;
  const fs::path root = fs::canonical(options_.site_root, ec);
  if (!ec) options_.site_root = root.string();
}

PgEngine::~PgEngine() = default;

PgEngine::Target PgEngine::TargetOf(const std::string& path) const {
  std::string_view p = path;
  const std::string& root = options_.site_root;
  if (!p.starts_with(root) || !p.ends_with(kComponentSuffix) ||
      p.size() < root.size() + kComponentSuffix.size()) {
    throw Error(ErrorCode::kNotFound, "PostgreSQL",
                "the counter database " + path + " is not one of the site " + root);
  }
  std::string_view folder = p.substr(root.size(), p.size() - root.size() - kComponentSuffix.size());
  if (!folder.empty() && folder.front() != '/') {
    throw Error(ErrorCode::kNotFound, "PostgreSQL",
                "the counter database " + path + " is not one of the site " + root);
  }
  if (!folder.empty()) folder.remove_prefix(1);
  Target target;
  target.folder = folder.empty() ? "." : std::string(folder);
  target.schema = SchemaName(target.folder);
  return target;
}

std::optional<ado::FileIdentity> PgEngine::Locate(const std::string& path,
                                                  const char* source) const {
  {
    std::shared_lock lock(located_mutex_);
    if (auto it = located_.find(path); it != located_.end()) return it->second;
  }
  try {
    const Target target = TargetOf(path);
    const ado::FileIdentity id{kSchemaDevice, static_cast<ino_t>(KeyOf(target.schema))};
    std::unique_lock lock(located_mutex_);
    if (located_.size() >= kMaxLocated) located_.clear();
    located_.emplace(path, id);
    return id;
  } catch (const Error& e) {
    throw Error(e.code(), source, e.what());
  }
}

std::unique_ptr<ado::EngineConnection> PgEngine::Connect(const std::string& path,
                                                         const std::string& /*password*/) {
  const Target target = TargetOf(path);
  Conn conn = Open(options_);
  const PgDeadline deadline(conn.get(), AnswerTimeout(options_));
  const std::string setup = SessionSetup(conn.get(), options_, target.schema);
  Run(conn.get(), setup, "setting up a connection");
  const char* values[] = {target.schema.c_str()};
  Result r(PQexecParams(conn.get(), "SELECT 1 FROM pg_namespace WHERE nspname = $1", 1, nullptr,
                        values, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    throw PgError(conn.get(), r.get(), "looking for the schema " + target.schema);
  }
  if (PQntuples(r.get()) == 0) {
    throw Error(ErrorCode::kNotFound, "PostgreSQL",
                "no counter schema " + target.schema + " (the folder " + target.folder +
                    ") in the PostgreSQL database; kq-counter init makes it");
  }
  return std::make_unique<PgConnection>(conn.release(), target.schema, KeyOf(target.schema), setup,
                                        options_.session_timeout, AnswerTimeout(options_));
}

std::unique_ptr<ado::PipelinedReader> PgEngine::OpenReader(const std::string& path,
                                                           const ado::EngineQuery& query) {
  const Target target = TargetOf(path);
  Conn conn = Open(options_);
  const PgDeadline deadline(conn.get(), AnswerTimeout(options_));
  Run(conn.get(), SessionSetup(conn.get(), options_, target.schema), "setting up a reader");
  const std::string what = "preparing a read of the schema " + target.schema;
  Result r(PQprepare(conn.get(), PgPipelinedReader::kStatement,
                     (Translate(query) + " LIMIT 1").c_str(), 0, nullptr));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw PgError(conn.get(), r.get(), what);
  if (PQenterPipelineMode(conn.get()) != 1 || PQsetnonblocking(conn.get(), 1) != 0) {
    throw PgError(conn.get(), nullptr, what);
  }
  return std::make_unique<PgPipelinedReader>(conn.release(), options_.busy_timeout);
}

std::string PgEngine::Translate(const ado::EngineQuery& q) const {
  using Kind = ado::EngineQuery::Kind;
  std::string sql;
  switch (q.kind) {
    case Kind::kSelect:
      sql = "SELECT kq_rowid";
      for (const auto& c : q.columns) sql += ", " + Name(c);
      return sql + " FROM " + Name(q.table) + Where(q) + " ORDER BY kq_rowid";
    case Kind::kCount:
      return "SELECT count(*) FROM " + Name(q.table) + Where(q);
    case Kind::kDelete:
      return "DELETE FROM " + Name(q.table) + Where(q);
    case Kind::kInsert: {
      if (q.columns.empty()) {
        return "INSERT INTO " + Name(q.table) + " DEFAULT VALUES RETURNING kq_rowid";
      }
      std::string names, params;
      for (size_t i = 0; i < q.columns.size(); ++i) {
        names += (i ? ", " : "") + Name(q.columns[i]);
        params += (i ? ", $" : "$") + std::to_string(i + 1);
      }
      return "INSERT INTO " + Name(q.table) + " (" + names + ") VALUES (" + params +
             ") RETURNING kq_rowid";
    }
    case Kind::kUpdate: {
      sql = "UPDATE " + Name(q.table) + " SET ";
      for (size_t i = 0; i < q.columns.size(); ++i) {
        sql += (i ? ", " : "") + Name(q.columns[i]) + " = $" + std::to_string(i + 1);
      }
      return sql + " WHERE kq_rowid = $" + std::to_string(q.columns.size() + 1);
    }
  }
  return sql;
}

void PgEngine::CreateDatabase(const std::string& path, const std::string& /*password*/,
                              std::string_view /*schema_sql*/, std::string_view initial_sql,
                              Date first_day) {
  const Target target = TargetOf(path);
  Conn conn = Open(options_);
  PGconn* c = conn.get();
  const std::string what = "creating the schema " + target.schema;
  Run(c, "SET DateStyle TO ISO; SET client_encoding TO 'UTF8'", what);
  Run(c, "BEGIN", what);
  try {
    Result r(PQexec(c, ("CREATE SCHEMA " + Quote(target.schema)).c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      if (state != nullptr && std::strcmp(state, "42P06") == 0) {
        throw Error(ErrorCode::kConfig, "init",
                    "the schema " + target.schema + " of the folder " + target.folder +
                        " exists already in the PostgreSQL database; it is never overwritten");
      }
      throw PgError(c, r.get(), what);
    }
    Run(c, "SET LOCAL search_path TO " + Quote(target.schema), what);
    Run(c,
        "COMMENT ON SCHEMA " + Quote(target.schema) + " IS " +
            Literal(c, "kq-counter: the counter of the folder " + target.folder),
        what);
    Run(c, std::string(CounterSchemaSql()), what);
    const std::string day = IsoDate(first_day);
    for (std::string statement : Statements(initial_sql)) {
      for (auto at = statement.find(":first_day"); at != std::string::npos;
           at = statement.find(":first_day")) {
        statement.replace(at, 10, "$1::date");
      }
      const char* values[] = {day.c_str()};
      Result ins(PQexecParams(c, statement.c_str(), 1, nullptr, values, nullptr, nullptr, 0));
      if (PQresultStatus(ins.get()) != PGRES_COMMAND_OK) {
        throw PgError(c, ins.get(), "running the initial-content script on " + target.schema);
      }
    }
    Run(c, "COMMIT", what);
  } catch (...) {
    Result r(PQexec(c, "ROLLBACK"));
    throw;
  }
}

double PgEngine::ServerWallClock() {
  std::lock_guard lock(clock_->mutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (clock_->conn == nullptr || PQstatus(clock_->conn.get()) != CONNECTION_OK) {
      clock_->conn.reset();
      Conn conn = Open(options_);
      const PgDeadline deadline(conn.get(), AnswerTimeout(options_));
      Run(conn.get(), "SET TimeZone TO " + Literal(conn.get(), options_.time_zone),
          "setting up the clock's connection");
      clock_->conn = std::move(conn);
    }
    const PgDeadline deadline(clock_->conn.get(), AnswerTimeout(options_));
    Result r(PQexec(clock_->conn.get(), "SELECT extract(epoch FROM clock_timestamp()::timestamp)"));
    if (PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1) {
      return std::strtod(PQgetvalue(r.get(), 0, 0), nullptr);
    }
    if (PQstatus(clock_->conn.get()) == CONNECTION_OK) {
      throw PgError(clock_->conn.get(), r.get(), "reading the database server's clock");
    }
  }
  throw Error(ErrorCode::kBusy, "PostgreSQL", "the database server's clock cannot be read");
}

}  // namespace kq::pg
