// ReadCache: the first pages of the reads a writer repeats while it holds
// its counter's lock, kept so that the next writer of the same transaction
// reads them without a round trip to the server.
//
// Why it is exact: every writer of a counter, in every process, takes the
// counter's advisory lock first (pg_engine.h), so from the moment a write
// transaction holds it until it ends, the counter's tables change only by
// that transaction's own statements. A page read in the transaction stays
// what the server would answer again as long as each of the transaction's
// own writes is applied to it, or the page is dropped:
//   - an UPDATE of one row by its row id changes the columns it sets in that
//     row of every page that holds the row; a page whose WHERE column it
//     sets (the row may enter or leave it), or that holds a column with a
//     value whose stored text could differ from the one sent (not in the
//     column type's own output form), is dropped;
//   - an INSERT adds a row whose row id is above every row id the table had
//     (identity values only grow, and every one handed out before the lock
//     was taken belongs to a row committed before it, or to none): a first
//     page that was full keeps its rows, and so does a page of the rows
//     whose text column equals a value the new row's differs from (both
//     printable ASCII, so that the collation's equality is plain: letter
//     case ignored); any other page that was not full is dropped;
//   - a DELETE drops every page of its table; a statement of unknown shape
//     drops every page.
// The owner (PgConnection) keeps pages only in a write transaction that
// holds the lock, applies every statement it sends in it, and clears the
// cache when the transaction ends and when a unit is rolled back to its
// savepoint (the unit's writes were applied already).
//
// Writes made by hand (psql) without taking the lock are not seen by a
// transaction that read the page before them; such a write would race the
// counter's own updates of the same row anyway.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/ado/engine.h"

namespace kq::pg {

using Params = std::vector<std::optional<std::string>>;

class ReadCache {
 public:
  ReadCache() = default;
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A copy of the page kept for the text and its parameters, or null.
  PGresult* Find(const std::string& sql, const Params& params) const;
  // Whether that page is kept (not counted as found).
  bool Holds(const std::string& sql, const Params& params) const;
  // Keeps a copy of a first page of a kSelect of `shape`, read with
  // `page_size` rows at most; `ahead` when it was read for a writer still
  // waiting for its turn (PgConnection::ReadAhead).
  void Keep(const ado::EngineQuery& shape, const std::string& sql, const Params& params,
            const PGresult* page, int page_size, bool ahead = false);
  // The reads of the pages found here at least once (Find), to read again
  // first in the next transaction: the writers of one counter repeat them.
  // A page read ahead is one writer's (its caller's rows), never repeated.
  struct Read {
    ado::EngineQuery shape;
    std::string sql;
    Params params;
    int page_size = 0;
  };
  std::vector<Read> Repeated() const;
  // A statement the transaction sends: `shape` is nullopt for a text of
  // unknown shape.
  void Apply(const std::optional<ado::EngineQuery>& shape, const Params& params);
  void Clear() noexcept { pages_.clear(); }
  size_t size() const { return pages_.size(); }

 private:
  struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  struct Page {
    Read read;
    mutable bool found = false;
    bool ahead = false;
    std::string table;
    std::optional<std::string> where_column;
    // For a page of "<text column> = $1": the value.
    std::optional<std::string> where_text;
    std::unique_ptr<PGresult, ResultDeleter> rows;
    bool full = false;
  };
  static std::string KeyOf(const std::string& sql, const Params& params);
  // Applies an UPDATE to a page; false when the page is to be dropped.
  static bool Update(Page& page, const ado::EngineQuery& shape, const Params& params);
  // An INSERT of `params` sets the page's text column to another value: the
  // new row is not one of the page's.
  static bool Misses(const Page& page, const ado::EngineQuery& shape, const Params& params);

  // A writer repeats a handful of reads; the ones read ahead are one per
  // writer of the transaction (WriteBatch::kMaxUnits).
  static constexpr size_t kMaxPages = 128;
  std::unordered_map<std::string, Page> pages_;  // by KeyOf
};

}  // namespace kq::pg
