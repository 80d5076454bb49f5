#include "host/pg/pg_read_cache.h"

#include <algorithm>
#include <cstring>

#include "host/core/ascii.h"

namespace kq::pg {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// PostgreSQL's type OIDs (pg_type.dat) whose output form this cache knows.
constexpr Oid kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kVarchar = 1043, kDate = 1082,
              kTime = 1083;

// A value as PostgreSQL writes a column of the type back (DateStyle ISO), so
// that a page holding it reads as the server would answer.
bool InOutputForm(Oid type, const std::optional<std::string>& value) {
  if (!value) return true;  // NULL
  const std::string& v = *value;
  auto digits = [&](size_t from, size_t n) {
    return v.size() >= from + n &&
           std::all_of(v.begin() + static_cast<ptrdiff_t>(from),
                       v.begin() + static_cast<ptrdiff_t>(from + n), IsDigit);
  };
  switch (type) {
    case kInt8:
    case kInt4:
    case kInt2: {
      // A range check is the server's: a value out of range fails its write.
      const size_t from = v.starts_with('-') ? 1 : 0;
      // Up to 18 digits fit an int8 whatever they are, so longer values are turned down. The
      // server writes no leading zeros and no negative zero: "0" and "-5" pass, "007" and "-0" do
      // not.
      return v.size() > from && v.size() - from <= 18 && digits(from, v.size() - from) &&
             (v[from] != '0' || v.size() == from + 1) && v != "-0";
    }
    case kText:
    case kVarchar:
      return true;
    case kDate:
      // ISO output has no year 0000, so such a date cannot be what the server would write back.
      return v.size() == 10 && digits(0, 4) && v[4] == '-' && digits(5, 2) && v[7] == '-' &&
             digits(8, 2) && v.compare(0, 4, "0000") != 0;
    case kTime:
      return v.size() == 8 && digits(0, 2) && v[2] == ':' && digits(3, 2) && v[5] == ':' &&
             digits(6, 2);
    default:
      return false;
  }
}

}  // namespace

// The length before each value keeps the key unambiguous: ("a", "bc") adds 1:a and 2:bc, ("ab",
// "c") adds 2:ab and 1:c. The marker byte tells NULL from an empty string, which adds 0: after its
// marker.
std::string ReadCache::KeyOf(const std::string& sql, const Params& params) {
  std::string key = sql;
  for (const auto& p : params) {
    if (!p) {
      key += '\0';
      continue;
    }
    key += '\1';
    key += std::to_string(p->size());
    key += ':';
    key += *p;
  }
  return key;
}

// The caller owns the copy and frees it with PQclear; later patches to the kept page do not reach
// it. A hit also marks the page as found, which Repeated looks for and Holds leaves alone.
PGresult* ReadCache::Find(const std::string& sql, const Params& params) const {
  if (pages_.empty()) return nullptr;
  const auto it = pages_.find(KeyOf(sql, params));
  if (it == pages_.end()) return nullptr;
  it->second.found = true;
  return PQcopyResult(it->second.rows.get(), PG_COPYRES_ATTRS | PG_COPYRES_TUPLES);
}

bool ReadCache::IsKept(const std::string& sql, const Params& params) const {
  return !pages_.empty() && pages_.contains(KeyOf(sql, params));
}

void ReadCache::ReadAhead(Read read) {
  if (ahead_.size() >= kMaxAhead || IsKept(read.sql, read.params)) return;
  for (const Read& waiting : ahead_) {
    if (waiting.sql == read.sql && waiting.params == read.params) return;
  }
  ahead_.push_back(std::move(read));
}

std::vector<ReadCache::Read> ReadCache::Repeated() const {
  std::vector<Read> out;
  for (const auto& [key, page] : pages_) {
    // Pages kept with `ahead` set are left out even when they were found.
    if (page.found && !page.ahead) out.push_back(page.read);
  }
  return out;
}

void ReadCache::Keep(const ado::EngineQuery& shape, const std::string& sql, const Params& params,
                     const PGresult* page, int page_size, bool ahead) {
  if (shape.kind != ado::EngineQuery::Kind::kSelect || PQresultStatus(page) != PGRES_TUPLES_OK) {
    return;
  }
  std::string key = KeyOf(sql, params);
  // Dropping the old page first keeps a repeated read from evicting another page, and emplace
  // would not replace an existing key.
  pages_.erase(key);
  // The victim is simply the map's first entry; losing a page costs no more than another read.
  if (pages_.size() >= kMaxPages) pages_.erase(pages_.begin());
  Page kept;
  kept.read = Read{shape, sql, params, page_size};
  kept.table = AsciiLower(shape.table);
  kept.ahead = ahead;
  if (shape.where_column) {
    kept.where_column = AsciiLower(*shape.where_column);
    // The row a page's "= $1" on a text column holds, found in its columns.
    if (shape.where_op == ado::CompareOp::kEq && !params.empty() && params.front()) {
      // Field 0 is kq_rowid, so the search starts at 1. If the column is not among those read,
      // where_text stays empty and Misses cannot spare the page.
      for (int field = 1; field < PQnfields(page); ++field) {
        const Oid type = PQftype(page, field);
        if (*kept.where_column == PQfname(page, field) && (type == kText || type == kVarchar)) {
          kept.where_text = params.front();
        }
      }
    }
  }
  kept.rows.reset(PQcopyResult(page, PG_COPYRES_ATTRS | PG_COPYRES_TUPLES));
  // A full page has no room for a later row, which is what Apply relies on for an INSERT.
  kept.full = PQntuples(page) >= page_size;
  if (kept.rows != nullptr) pages_.emplace(std::move(key), std::move(kept));
}

bool ReadCache::Misses(const Page& page, const ado::EngineQuery& shape, const Params& params) {
  if (!page.where_text || params.size() != shape.columns.size()) return false;
  // The counter's texts compare ignoring letter case (an ICU collation,
  // which also ignores some characters, such as controls): two texts of
  // printable ASCII alone differ for it exactly when they differ ignoring
  // case. Of any other text nothing is assumed.
  auto printable = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
  };
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    if (AsciiLower(shape.columns[i]) != *page.where_column) continue;
    const std::optional<std::string>& value = params[i];
    return value && printable(*value) && printable(*page.where_text) &&
           AsciiLower(*value) != AsciiLower(*page.where_text);
  }
  return false;  // the column's default: unknown here
}

// Patches the page in place and returns false when it must be dropped instead, possibly with some
// fields already changed, so the caller may not keep it then. The parameters are the SET values in
// column order, then the row id.
bool ReadCache::Update(Page& page, const ado::EngineQuery& shape, const Params& params) {
  if (params.size() != shape.columns.size() + 1 || !params.back()) return false;
  std::vector<std::string> set;
  for (const std::string& c : shape.columns) set.push_back(AsciiLower(c));
  // Changing the filtered column could move rows into or out of the page, which a patch cannot
  // show.
  if (page.where_column && std::find(set.begin(), set.end(), *page.where_column) != set.end()) {
    return false;
  }
  PGresult* r = page.rows.get();
  const std::string& rowid = *params.back();
  for (int row = 0; row < PQntuples(r); ++row) {
    if (std::strcmp(PQgetvalue(r, row, 0), rowid.c_str()) != 0) continue;
    for (int field = 1; field < PQnfields(r); ++field) {
      const auto it = std::find(set.begin(), set.end(), PQfname(r, field));
      if (it == set.end()) continue;
      const std::optional<std::string>& value = params[static_cast<size_t>(it - set.begin())];
      if (!InOutputForm(PQftype(r, field), value)) return false;
      // A length of -1 stores SQL NULL rather than an empty string.
      if (PQsetvalue(r, row, field, value ? const_cast<char*>(value->c_str()) : nullptr,
                     value ? static_cast<int>(value->size()) : -1) != 1) {
        return false;
      }
    }
    return true;  // row ids are unique
  }
  // The row is not on this page, and with the filtered column untouched the update cannot bring it
  // in.
  return true;
}

// Why the cache is exact: every writer of a counter, in every process,
// takes the counter's advisory lock first (pg_engine.h), so from the moment
// a write transaction holds it until it ends, the counter's tables change
// only by that transaction's own statements. A page read in the transaction
// stays what the server would answer again as long as each of the
// transaction's own writes is applied to it, or the page is dropped:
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
// Writes made by hand (psql) without taking the lock are not seen by a
// transaction that read the page before them; such a write would race the
// counter's own updates of the same row anyway.
void ReadCache::Apply(const std::optional<ado::EngineQuery>& shape, const Params& params) {
  using Kind = ado::EngineQuery::Kind;
  if (pages_.empty()) return;
  // An unrecognised statement may have changed any table, so nothing kept can be relied on.
  if (!shape) {
    Clear();
    return;
  }
  if (shape->kind == Kind::kSelect || shape->kind == Kind::kCount) return;
  const std::string table = AsciiLower(shape->table);
  auto drops = [&](Page& page) {
    if (page.table != table) return false;
    switch (shape->kind) {
      case Kind::kInsert:
        // Pages are in row id order, so a full one stays as it is provided that new ids sort after
        // those it holds. A page with room is kept only if the new row misses its condition.
        return !page.full && !Misses(page, *shape, params);
      case Kind::kUpdate:
        return !Update(page, *shape, params);
      default:
        // A DELETE drops each page of its table, whatever its condition.
        return true;
    }
  };
  for (auto it = pages_.begin(); it != pages_.end();) {
    it = drops(it->second) ? pages_.erase(it) : std::next(it);
  }
}

}  // namespace kq::pg
