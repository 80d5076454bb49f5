// PgEngine: the counter databases of a site as schemas of one PostgreSQL
// database, behind the same engine interface as the database files, so that
// any number of server processes on several machines count together.
//
// Promise: the connection text's DBQ names the file the file engine would
// open, ROOT/<folder>/KQ_Counter/derediz.mdb; this engine maps it to the
// schema of <folder> (SchemaName), and the text's PWD is not used. A read is
// one snapshot (REPEATABLE READ READ ONLY); a write first takes the
// counter's advisory lock (pg_advisory_xact_lock on the schema's key), so
// the writers of one counter, in every process on every machine, take turns,
// each seeing every write committed before it; known visitors read without
// it. A unit's last writes may reach the server after its turn ended
// (EngineConnection::Undone; how, in pg_connection.h).
//
// Errors: a lost connection, a server shutting down or not reachable, the
// lock not taken within the busy timeout, too many connections: kBusy (the
// counter answers 503); a refused login: kAccessDenied; a missing schema:
// kNotFound; anything else: kDatabase. Every wait for the server's answer
// ends within busy_timeout + session_timeout (PgDeadline). No message holds
// the URI, whose password comes only through libpq's own means.
//
// Thread-safe; each connection is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/engine/engine.h"

namespace kq::pg {

struct PgOptions {
  std::string url;  // the libpq connection URI (a secret: it may hold a password)
  // The site's folder, as a real path: the schemas are named after the
  // folders below it.
  std::string site_root;
  // How long a writer waits for the counter's lock, and a connection for
  // the server.
  std::chrono::milliseconds busy_timeout{5000};
  // The time zone of the day and the time of day (a PostgreSQL time zone
  // name); empty: ProcessTimeZone().
  std::string time_zone;
  // A write transaction holds its counter's lock for milliseconds: one whose
  // session stays idle (its server cut off or frozen) longer than this is
  // ended by the database server (idle_in_transaction_session_timeout), and
  // the lock goes to the next writer. Also the longest a send to the
  // database server may go unacknowledged (tcp_user_timeout, with TCP
  // keepalives every second) before the connection counts as lost.
  std::chrono::milliseconds session_timeout{2000};
};

// The schema of a counter folder: "kq_" and the first 60 lower-case hex
// digits of the SHA-256 of the folder's path relative to the site's folder
// ("." for the site's folder itself, "/" between names, as the file system
// spells them), 63 bytes in all, PostgreSQL's longest name.
std::string SchemaName(std::string_view relative_folder);

// The time zone of this process: TZ (without a leading ':'), else the zone
// /etc/localtime links to, else the name in /etc/timezone, else "UTC".
std::string ProcessTimeZone();

// The URI with any password in it replaced by "***", for messages: all
// between the user's ':' and the last '@' of the authority, however the
// password is spelled (a raw '/' or '@', a '%' without its two digits).
std::string RedactUrl(std::string_view url);

// A message of libpq's about the connection text or a connection with
// every quoted part (a piece of the URI, which may be of its password when
// the URI is misspelled) replaced by "...", and its line ends by blanks.
std::string RedactLibpqMessage(std::string_view message);

class PgEngine final : public ado::Engine {
 public:
  // Throws Error(kConfig) for a URI libpq cannot read.
  explicit PgEngine(PgOptions options);
  ~PgEngine() override;

  std::optional<ado::FileIdentity> Locate(const std::string& path,
                                          const char* source) const override;
  std::unique_ptr<ado::EngineConnection> Connect(const std::string& path,
                                                 const std::string& password) override;
  // A schema is no file: there is no file to check, so plain Connect.
  std::unique_ptr<ado::EngineConnection> ConnectFile(const std::string& path,
                                                     const std::string& password,
                                                     const ado::FileIdentity& /*file*/) override {
    return Connect(path, password);
  }
  std::string Translate(const ado::EngineQuery& query) const override;
  // A reader of the first row of `query` in row-id order, on a connection of
  // its own (pg_pipelined_reader.h); the busy timeout is its patience.
  bool ReadsPipelined() const override { return true; }
  std::unique_ptr<ado::PipelinedReader> OpenReader(const std::string& path,
                                                   const ado::EngineQuery& query) override;
  std::chrono::milliseconds BusyTimeout() const override { return options_.busy_timeout; }
  // "the counter of the folder F (schema S) on the database server".
  std::string DatabaseName(const std::string& path) const override;
  // The notices of every connection of the process's PostgreSQL engines
  // (libpq's notice processor), the ones open already included: the sink
  // belongs to the process, so no connection outlives it.
  void SetNoticeLog(std::function<void(std::string_view)> log) override;
  bool ReadsAhead() const override { return true; }
  // Creates the folder's schema with the counter's tables and indexes
  // (CounterSchemaSql, pg_schema.h), then runs the initial-content script
  // (:first_day bound); `schema_sql` (the file engine's dialect) is not
  // read. Refuses (Error(kConfig)) when the schema exists; leaves nothing
  // on failure.
  void CreateDatabase(const std::string& path, const std::string& password,
                      std::string_view schema_sql, std::string_view initial_sql,
                      Date first_day) override;

  // The folder (relative to the site, "." for the site's) and schema of the
  // counter database a path names; Error(kNotFound) for a path outside the
  // site or not a counter database's.
  struct Target {
    std::string folder;
    std::string schema;
  };
  Target TargetOf(const std::string& path) const;

  // The database server's date and time of day now, in the engine's time
  // zone, with the seconds since the epoch it stands for (wall-clock
  // seconds read as UTC) on one connection kept for it. Throws kBusy when
  // the server is not reachable.
  double ServerWallClock();

  const PgOptions& options() const { return options_; }
  // The URI without its password, for messages.
  std::string redacted_url() const { return RedactUrl(options_.url); }

 private:
  struct ClockConnection;
  PgOptions options_;
  std::unique_ptr<ClockConnection> clock_;
  // Locate is asked for every request; its answer depends on the path alone
  // (two SHA-256 digests of it), so it is kept, for a bounded number of paths.
  static constexpr size_t kMaxLocated = 1024;
  mutable std::shared_mutex located_mutex_;
  mutable std::unordered_map<std::string, ado::FileIdentity> located_;
};

}  // namespace kq::pg
