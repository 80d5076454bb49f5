// PgStatement: a statement prepared on a PgConnection, as EngineStatement
// describes it (host/engine/engine.h).
//
// What it does by its query (EngineSql::query): a record-set SELECT is read
// a page at a time, in row-id order, as the file engine steps its rows
// ("... AND kq_rowid > $n ORDER BY kq_rowid LIMIT $n+1"), so that a set
// whose first row is all its reader wants (the visit check) costs one short
// page however many rows match; its first page may come from the
// connection's read cache. An UPDATE of one row by its row id and an INSERT
// are handed to the connection to send later (PgConnection::Defer). A text
// written by hand runs as it is, at once.
//
// Errors: the connection's (kq::Error); Bind refuses a text with a NUL
// character (kInvalidArgument). One thread at a time, its connection's.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <string>

#include "host/engine/engine.h"
#include "host/pg/pg_read_cache.h"
#include "host/pg/pg_result.h"

namespace kq::pg {

class PgConnection;

class PgStatement final : public ado::EngineStatement {
 public:
  PgStatement(PgConnection& connection, const ado::EngineSql& sql);

  void Bind(int index, const Value& value) override;
  bool Step() override;
  int ColumnCount() const override;
  Value Column(int index) const override;
  void Reset() noexcept override;

  // The first page this statement reads, with its values bound: its text
  // and parameters (for the read cache); nullopt for a statement not read
  // by pages.
  std::optional<ReadCache::Read> FirstPage() const;

 private:
  // Runs the statement, or for a paged one its next page.
  void Fetch();

  PgConnection& connection_;
  std::string sql_;
  std::optional<ado::EngineQuery> query_;  // nullopt: a text by hand
  bool insert_;            // an INSERT ... RETURNING the row id: no rows for the caller
  bool update_;            // an UPDATE of one row by its row id: deferred
  bool deferred_ = false;  // this run was deferred
  std::string paged_sql_;  // empty: not paged
  int page_params_ = 0;    // the parameters of the statement itself
  int64_t page_size_ = 0;  // of the last page
  int64_t last_rowid_ = 0;
  bool more_ = false;  // the last page was full: there may be more rows
  Params params_;
  Result result_;
  int row_ = -1;  // the current row of result_
};

}  // namespace kq::pg
