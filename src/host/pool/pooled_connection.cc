#include "host/pool/pooled_connection.h"

#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/sql/access_sql.h"

namespace kq::ado {

PooledConnection::PooledConnection(std::unique_ptr<EngineConnection> connection, FileKey key,
                                   std::shared_ptr<const void> open_token)
    : open_token_(std::move(open_token)),
      connection_(std::move(connection)),
      key_(std::move(key)) {}

const TableInfo& PooledConnection::Table(const std::string& name) {
  std::string lower = AsciiLower(name);
  auto it = tables_.find(lower);
  if (it != tables_.end()) return it->second;
  std::optional<TableInfo> table = connection_->FindTable(name);
  if (!table) throw Error(ErrorCode::kNotFound, "SQL", "no table " + name + " in the database");
  return tables_.emplace(std::move(lower), std::move(*table)).first->second;
}

std::unique_ptr<EngineStatement> PooledConnection::Idle(const std::string& sql) {
  auto it = idle_.find(sql);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  std::unique_ptr<EngineStatement> statement = std::move(it->second.back());
  it->second.pop_back();
  --idle_count_;
  return statement;
}

std::unique_ptr<EngineStatement> PooledConnection::Acquire(const EngineQuery& query,
                                                           const std::string& sql) {
  if (auto statement = Idle(sql)) return statement;
  return connection_->Prepare(EngineSql(query, sql));
}

std::unique_ptr<EngineStatement> PooledConnection::Acquire(const std::string& sql) {
  if (auto statement = Idle(sql)) return statement;
  return connection_->Prepare(sql);
}

void PooledConnection::Release(const std::string& sql,
                               std::unique_ptr<EngineStatement> statement) noexcept {
  if (statement == nullptr) return;
  statement->Reset();
  if (idle_count_ >= kMaxIdle) return;  // dropped: finalized here
  try {
    auto& list = idle_[sql];
    if (list.size() >= kMaxIdlePerSql) return;
    list.push_back(std::move(statement));
    ++idle_count_;
  } catch (...) {
    // Out of memory: the statement is finalized instead of kept.
  }
}

// A request opens the same few texts, most of them differing from one
// request to the next only in their condition's literal (an address, a
// date). A planned text is kept as the part before its literal, with the
// plan against this connection's schema and the engine's SQL; a text that
// starts with that part and goes on with just a literal reuses them, and only
// its literal is read. At most kMaxPlanned are kept, the oldest dropped first.
std::shared_ptr<const PlannedQuery> PooledConnection::FindPlanned(
    std::string_view text, const RegionalSettings& regional, std::optional<Value>* literal) const {
  for (const auto& query : planned_) {
    if (!query->literal) {
      if (text == query->text) return query;
      continue;
    }
    if (text.size() <= query->text.size() || !text.starts_with(query->text)) continue;
    std::optional<Value> value = ParseAccessLiteral(text.substr(query->text.size()), regional);
    if (!value) continue;
    *literal = std::move(value);
    return query;
  }
  return nullptr;
}

void PooledConnection::KeepPlanned(std::shared_ptr<const PlannedQuery> query) noexcept {
  try {
    if (planned_.size() >= kMaxPlanned) planned_.erase(planned_.begin());
    planned_.push_back(std::move(query));
  } catch (...) {
    // Out of memory: the query is planned again next time.
  }
}

std::shared_ptr<const PlannedQuery> PooledConnection::PlanAndKeep(const AccessStatement& statement,
                                                                  std::string_view text,
                                                                  const Engine& engine,
                                                                  std::optional<Value>* literal) {
  auto planned = std::make_shared<PlannedQuery>();
  planned->plan = PlanQuery(statement, Table(statement.table));
  planned->sql = engine.Translate(planned->plan.query);
  *literal = std::move(planned->plan.literal);
  planned->plan.literal.reset();
  planned->literal = statement.where.has_value();
  planned->text = text.substr(0, statement.where ? statement.where->literal_at : text.size());
  KeepPlanned(planned);
  return planned;
}

void PooledConnection::Select(
    std::string_view text, const RegionalSettings& regional, const Engine& engine,
    const std::optional<Value>& literal,
    const std::function<bool(const EngineStatement&, const QueryPlan&)>& row) {
  std::optional<Value> own;
  std::shared_ptr<const PlannedQuery> query = FindPlanned(text, regional, &own);
  if (query == nullptr) query = PlanAndKeep(ParseAccessSql(text, regional), text, engine, &own);
  const LeasedStatement run(*this, query->plan.query, query->sql);
  if (query->literal) run->Bind(1, literal ? *literal : *own);
  while (run->Step() && row(*run, query->plan)) {
  }
}

void PooledConnection::ReadAhead(std::string_view text, const RegionalSettings& regional,
                                 const Engine& engine) noexcept {
  try {
    std::optional<Value> literal;
    std::shared_ptr<const PlannedQuery> query = FindPlanned(text, regional, &literal);
    if (query == nullptr)
      query = PlanAndKeep(ParseAccessSql(text, regional), text, engine, &literal);
    connection_->ReadAhead(EngineSql(query->plan.query, query->sql),
                           query->literal ? literal : std::nullopt);
  } catch (...) {
    // Its writer meets the failure in its own turn.
  }
}

}  // namespace kq::ado
