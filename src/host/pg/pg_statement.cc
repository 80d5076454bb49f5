/*
 * Runs one statement in a way fixed at construction by its query: a SELECT ending in the row-id
 * order is read by pages, an UPDATE or INSERT goes to the connection on the first Step, and any
 * other text runs whole. Step drives Fetch, which builds each page's parameters from the bound
 * values, the last row id seen and the page size. A null result_ marks a run not yet begun, so
 * Reset has to come before the statement can run again.
 */
#include "host/pg/pg_statement.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "host/pg/pg_connection.h"

namespace kq::pg {
namespace {

constexpr std::string_view kOrder = " ORDER BY kq_rowid";
constexpr int64_t kFirstPage = 8, kLargestPage = 1024;
// The row id a first page's rows come after.
constexpr int64_t kBeforeFirstRow = std::numeric_limits<int64_t>::min();

}  // namespace

PgStatement::PgStatement(PgConnection& connection, const ado::EngineSql& sql)
    : connection_(connection),
      sql_(sql.sql),
      query_(sql.query),
      insert_(query_ && query_->kind == ado::EngineQuery::Kind::kInsert),
      update_(query_ && query_->kind == ado::EngineQuery::Kind::kUpdate) {
  // The page condition goes in front of kOrder, so the text must end with exactly that. "... WHERE
  // a = $1 ORDER BY kq_rowid" becomes "... WHERE a = $1 AND kq_rowid > $2 ORDER BY kq_rowid LIMIT
  // $3"; without a WHERE the added numbers are $1 and $2.
  if (query_ && query_->kind == ado::EngineQuery::Kind::kSelect && sql_.ends_with(kOrder)) {
    const std::string base = sql_.substr(0, sql_.size() - kOrder.size());
    page_params_ = base.find(" WHERE ") != std::string::npos ? 1 : 0;
    paged_sql_ = base + (page_params_ ? " AND" : " WHERE") + " kq_rowid > $" +
                 std::to_string(page_params_ + 1) + std::string(kOrder) + " LIMIT $" +
                 std::to_string(page_params_ + 2);
  }
}

void PgStatement::Fetch() {
  if (paged_sql_.empty()) {
    result_ = connection_.Execute(sql_, params_, "running a statement");
    connection_.Ran(query_, params_);
    return;
  }
  const bool first = result_ == nullptr;
  // Pages grow from 8 rows to 64, 512 and then 1024, where they stay.
  page_size_ = first ? kFirstPage : std::min(page_size_ * 8, kLargestPage);
  Params params = params_;
  // Cut or padded with NULL to the statement's own count, so the two values added next match their
  // numbers in paged_sql_.
  params.resize(static_cast<size_t>(page_params_));
  params.emplace_back(std::to_string(last_rowid_));
  params.emplace_back(std::to_string(page_size_));
  // A first page the writer before, in the same transaction, read already.
  result_.reset(first && query_ ? connection_.CachedPage(paged_sql_, params) : nullptr);
  if (result_ == nullptr) {
    result_ = connection_.Execute(paged_sql_, params, "running a statement");
    if (first && query_) {
      connection_.KeepPage(*query_, paged_sql_, params, result_.get(),
                           static_cast<int>(page_size_));
    }
  }
  const int rows = PQntuples(result_.get());
  // With exactly 8 matching rows the first page is full, and a second, empty one ends the set.
  more_ = rows == page_size_;
  // Column 0 has to be the row id: the next page starts after this value.
  if (rows > 0) last_rowid_ = std::strtoll(PQgetvalue(result_.get(), rows - 1, 0), nullptr, 10);
}

// Must build the same text and parameters as Fetch does for its first page, since the read cache
// finds a page by both.
std::optional<ReadCache::Read> PgStatement::FirstPage() const {
  if (paged_sql_.empty() || !query_) return std::nullopt;
  Params params = params_;
  params.resize(static_cast<size_t>(page_params_));
  params.emplace_back(std::to_string(kBeforeFirstRow));
  params.emplace_back(std::to_string(kFirstPage));
  return ReadCache::Read{*query_, paged_sql_, std::move(params), static_cast<int>(kFirstPage)};
}

void PgStatement::Bind(int index, const Value& value) {
  if (index < 1 || index > 1000) {
    throw Error(ErrorCode::kInvalidArgument, "PostgreSQL", "no parameter " + std::to_string(index));
  }
  // Values may be bound in any order; a position skipped stays NULL.
  if (params_.size() < static_cast<size_t>(index)) params_.resize(static_cast<size_t>(index));
  params_[static_cast<size_t>(index - 1)] = ParamText(value);
}

bool PgStatement::Step() {
  if (deferred_) return false;
  if ((update_ || insert_) && result_ == nullptr) {
    // An update is by its row id, of one row (the translator's only
    // UPDATE): the count the caller checks is checked when the statement's
    // result comes.
    connection_.Defer(
        sql_, params_,
        update_ ? PgConnection::Deferred::kUpdateOne : PgConnection::Deferred::kInsert, query_);
    deferred_ = true;
    return false;
  }
  if (result_ == nullptr) {
    last_rowid_ = kBeforeFirstRow;
    Fetch();
    row_ = -1;
    if (PQresultStatus(result_.get()) == PGRES_COMMAND_OK) {
      const char* tuples = PQcmdTuples(result_.get());
      connection_.NoteChanges(tuples && *tuples ? std::strtoll(tuples, nullptr, 10) : 0);
    }
  }
  if (insert_ || PQresultStatus(result_.get()) != PGRES_TUPLES_OK) return false;
  if (row_ + 1 >= PQntuples(result_.get()) && more_) {
    Fetch();
    // The new page replaced result_, so rows count from its start again.
    row_ = -1;
  }
  if (row_ + 1 >= PQntuples(result_.get())) {
    // Past the last row, Column throws and a further Step returns false again.
    row_ = PQntuples(result_.get());
    return false;
  }
  ++row_;
  return true;
}

int PgStatement::ColumnCount() const {
  return result_ == nullptr || insert_ ? 0 : PQnfields(result_.get());
}

Value PgStatement::Column(int index) const {
  const PGresult* r = result_.get();
  if (r == nullptr || row_ < 0 || row_ >= PQntuples(r) || index < 0 || index >= PQnfields(r)) {
    throw Error(ErrorCode::kNoCurrentRow, "PostgreSQL", "no such column or row");
  }
  return ColumnValue(r, row_, index);
}

void PgStatement::Reset() noexcept {
  result_.reset();
  deferred_ = false;
  more_ = false;
  params_.clear();
  row_ = -1;
}

}  // namespace kq::pg
