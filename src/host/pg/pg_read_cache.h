// ReadCache: the first pages of the reads a writer repeats while it holds
// its counter's lock, kept so that the next writer of the same transaction
// reads them without a round trip to the server, and the reads ahead of the
// writers still waiting for their turn.
//
// Promise: a page found here is what the server would answer at that moment,
// as long as its owner applies every statement the transaction sends (Apply)
// and keeps pages only while a write transaction holds the counter's lock;
// a page it cannot bring up to date is dropped (why that is exact: beside
// Apply, in the source). The owner (PgConnection) clears it when the
// transaction ends and when a unit is rolled back to its savepoint (the
// unit's writes were applied already).
//
// One thread at a time (its connection's). No errors: what cannot be kept
// is not kept.
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/engine/engine.h"
#include "host/pg/pg_result.h"

namespace kq::pg {

class ReadCache {
 public:
  ReadCache() = default;
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // A copy of the page kept for the text and its parameters, or null.
  PGresult* Find(const std::string& sql, const Params& params) const;
  // Whether that page is kept (not counted as found).
  bool IsKept(const std::string& sql, const Params& params) const;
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
  // The first page of a read a writer still waiting for its turn will make
  // (PgConnection::ReadAhead), to read with the next statement whose answer
  // is awaited (TakeReadsAhead) and keep (Keep, `ahead`). Not queued when
  // the page is kept or queued already, or kMaxAhead wait.
  void ReadAhead(Read read);
  std::vector<Read> TakeReadsAhead() { return std::exchange(ahead_, {}); }
  // Drops every page and every read ahead.
  void Clear() noexcept {
    pages_.clear();
    ahead_.clear();
  }
  size_t size() const { return pages_.size(); }

 private:
  struct Page {
    Read read;
    mutable bool found = false;
    bool ahead = false;
    std::string table;
    std::optional<std::string> where_column;
    // For a page of "<text column> = $1": the value.
    std::optional<std::string> where_text;
    Result rows;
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
  static constexpr size_t kMaxAhead = 64;
  std::vector<Read> ahead_;
};

}  // namespace kq::pg
