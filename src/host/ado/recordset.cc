// Recordset and its open state, RecordsetImpl.
//
// An open set holds its current row, the rows read ahead of it (only once a
// change on its table forced it to read them), and, while rows remain, the
// prepared statement it steps: rows are read lazily, one per MoveNext. The
// statement is given back to the pooled connection's cache when the last
// row has been read, on AddNew, on Close and when the workspace ends.
//
// CursorType, CursorLocation and LockType are accepted as set: every set
// behaves as a static, client-side set with optimistic locking (3, 3, 3).
// Positions: AbsolutePosition is the 1-based position of the current row;
// -1 (position unknown) when the result has no row or the current row was
// added through AddNew; -3 (past the last row) at EOF after the last row.
// Moving off a row with pending assignments (MoveNext, AddNew) saves them
// first, as Update would; Close drops them.
#include <vector>

#include "host/ado/ado.h"
#include "host/ado/workspace.h"
#include "host/core/error.h"
#include "host/engine/access_query.h"

namespace kq::ado {

namespace {
constexpr int64_t kPositionUnknown = -1;
constexpr int64_t kPositionEof = -3;
}  // namespace

class RecordsetImpl final : public LazyCursor {
 public:
  RecordsetImpl(FileTransaction& file, std::shared_ptr<const PlannedQuery> query,
                std::optional<Value> literal)
      : file_(file), query_(std::move(query)), plan_(query_->plan), literal_(std::move(literal)) {
    read_only_ = plan_.query.kind == EngineQuery::Kind::kCount;
    generation_ = file_.generation();
  }
  ~RecordsetImpl() { DropStatement(); }
  RecordsetImpl(const RecordsetImpl&) = delete;
  RecordsetImpl& operator=(const RecordsetImpl&) = delete;

  // Runs the query and makes the first row, if any, current.
  void Start() {
    PooledConnection& connection = file_.connection();
    statement_ = connection.Acquire(query_->plan.query, query_->sql);
    file_.Register(this);
    if (literal_) statement_->Bind(1, *literal_);
    Row row;
    if (Fetch(row)) {
      current_ = std::move(row);
      position_ = 1;
      had_rows_ = true;
    }
    if (read_only_) DropStatement();  // the count's one row is read
  }

  const std::string& table() const override { return plan_.query.table; }

  void ReadRemaining() override {
    Row row;
    while (statement_ != nullptr && Fetch(row)) ahead_.push_back(std::move(row));
  }

  void DropStatement() noexcept override {
    if (statement_ == nullptr) return;
    file_.Unregister(this);
    if (PooledConnection* connection = file_.live_connection()) {
      connection->Release(query_->sql, std::move(statement_));
    }
    statement_.reset();
  }

  int64_t AbsolutePosition() const {
    if (current_) return added_ ? kPositionUnknown : position_;
    return had_rows_ ? kPositionEof : kPositionUnknown;
  }
  bool Eof() const { return !current_.has_value(); }

  void MoveNext() {
    if (!current_) throw Error(ErrorCode::kNoCurrentRow, "Recordset.MoveNext", "already at EOF");
    if (HasPending()) Update();
    insert_.reset();
    Row row;
    if (NextRow(row)) {
      current_ = std::move(row);
      ++position_;
    } else {
      current_.reset();
    }
  }

  Value Field(std::string_view name) const {
    const size_t i = FieldIndex(name);
    if (!current_) throw Error(ErrorCode::kNoCurrentRow, "Recordset.Fields", "no current row");
    if (!pending_.empty() && pending_[i]) return *pending_[i];
    return current_->values[i];
  }

  void SetField(std::string_view name, const Value& value) {
    const size_t i = FieldIndex(name);
    CheckWritable("Recordset.Fields");
    if (!current_) throw Error(ErrorCode::kNoCurrentRow, "Recordset.Fields", "no current row");
    Value column = ToColumn(value, plan_.fields[i], file_.workspace().regional());
    if (pending_.empty()) pending_.resize(plan_.fields.size());
    pending_[i] = std::move(column);
  }

  void AddNew() {
    CheckWritable("Recordset.AddNew");
    if (current_ && HasPending()) Update();
    DropStatement();  // the new row goes after the last one: the rest is out of reach
    ahead_.clear();
    ahead_next_ = 0;
    current_ = Row{0, std::vector<Value>(plan_.fields.size())};
    insert_.reset();
    adding_ = true;
    added_ = true;
  }

  void Update() {
    CheckWritable("Recordset.Update");
    if (!current_) throw Error(ErrorCode::kNoCurrentRow, "Recordset.Update", "no current row");
    if (adding_) {
      Insert();
    } else if (HasPending()) {
      Change();
    }
  }

 private:
  struct Row {
    int64_t rowid = 0;
    std::vector<Value> values;
  };

  bool HasPending() const {
    for (const auto& p : pending_) {
      if (p) return true;
    }
    return false;
  }

  void CheckWritable(const char* source) const {
    if (read_only_) {
      throw Error(ErrorCode::kInvalidArgument, source, "the record set of a count is read-only");
    }
  }

  size_t FieldIndex(std::string_view name) const {
    const int i = FindColumn(plan_.fields, name);
    if (i < 0) {
      throw Error(ErrorCode::kNotFound, "Recordset.Fields",
                  "no field " + std::string(name) + " in the record set");
    }
    return static_cast<size_t>(i);
  }

  // Steps the statement to the next row this set can see.
  bool Fetch(Row& out) {
    while (statement_->Step()) {
      if (read_only_) {
        out = Row{0, {statement_->Column(0)}};
        return true;
      }
      const int64_t rowid = statement_->Column(0).AsInt();
      if (file_.InsertedAfter(plan_.query.table, rowid, generation_)) continue;
      out.rowid = rowid;
      out.values.clear();
      out.values.reserve(plan_.fields.size());
      for (size_t i = 0; i < plan_.fields.size(); ++i) {
        out.values.push_back(statement_->Column(static_cast<int>(i + 1)));
      }
      file_.NoteFetched(plan_.query.table, plan_.fields, rowid, out.values);
      return true;
    }
    DropStatement();
    return false;
  }

  bool NextRow(Row& out) {
    if (ahead_next_ < ahead_.size()) {
      out = std::move(ahead_[ahead_next_++]);
      if (ahead_next_ == ahead_.size()) {
        ahead_.clear();
        ahead_next_ = 0;
      }
      return true;
    }
    return statement_ != nullptr && Fetch(out);
  }

  std::vector<size_t> PendingIndexes() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i]) out.push_back(i);
    }
    return out;
  }

  // Runs a write and gives the statement back.
  void Run(const EngineQuery& query, const std::vector<Value>& params) {
    PooledConnection& connection = file_.connection();
    const std::string sql = file_.workspace().engine().Translate(query);
    const LeasedStatement statement(connection, query, sql);
    for (size_t i = 0; i < params.size(); ++i) statement->Bind(static_cast<int>(i + 1), params[i]);
    while (statement->Step()) {
    }
  }

  void Insert() {
    file_.BeforeWrite(plan_.query.table, FileTransaction::Write::kInsert, "Recordset.Update");
    EngineQuery query{EngineQuery::Kind::kInsert, plan_.query.table, {}, std::nullopt, {}};
    std::vector<Value> params;
    for (size_t i : PendingIndexes()) {
      query.columns.push_back(plan_.fields[i].name);
      params.push_back(*pending_[i]);
    }
    Run(query, params);
    insert_ = file_.NoteInsert(plan_.query.table);  // its row id once a change wants it
    file_.NoteInserted(plan_.query.table, query.columns, params);
    adding_ = false;
    Apply();
  }

  void Change() {
    file_.BeforeWrite(plan_.query.table, FileTransaction::Write::kChange, "Recordset.Update");
    EngineQuery query{EngineQuery::Kind::kUpdate, plan_.query.table, {}, std::nullopt, {}};
    std::vector<Value> params;
    for (size_t i : PendingIndexes()) {
      query.columns.push_back(plan_.fields[i].name);
      params.push_back(*pending_[i]);
    }
    if (insert_) {
      current_->rowid = file_.RowIdOf(*insert_);
      insert_.reset();
    }
    params.emplace_back(current_->rowid);
    Run(query, params);
    if (file_.connection().engine().Changes() != 1) {
      throw Error(ErrorCode::kDatabase, "Recordset.Update", "the row to update no longer exists");
    }
    params.pop_back();  // the row id
    file_.NoteChanged(plan_.query.table, current_->rowid, query.columns, params);
    Apply();
  }

  // The saved values become the row's values.
  void Apply() {
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i]) current_->values[i] = std::move(*pending_[i]);
      pending_[i].reset();
    }
  }

  FileTransaction& file_;
  const std::shared_ptr<const PlannedQuery> query_;
  const QueryPlan& plan_;  // query_'s
  const std::optional<Value> literal_;
  bool read_only_ = false;
  uint64_t generation_ = 0;
  std::unique_ptr<EngineStatement> statement_;
  std::vector<Row> ahead_;  // rows read ahead, from ahead_next_ on
  size_t ahead_next_ = 0;
  std::optional<Row> current_;
  // Per field once a field was assigned; empty until then.
  std::vector<std::optional<Value>> pending_;
  int64_t position_ = kPositionUnknown;
  bool had_rows_ = false;
  bool adding_ = false;  // the current row is new and not inserted yet
  bool added_ = false;   // the current row came from AddNew
  // The current row's insert (FileTransaction), while its row id is not
  // known here yet.
  std::optional<uint64_t> insert_;
};

// ----------------------------------------------------------------- Recordset

Recordset::Recordset(std::shared_ptr<Workspace> workspace) : workspace_(std::move(workspace)) {
  if (workspace_ == nullptr) {
    throw Error(ErrorCode::kInvalidArgument, "Recordset", "a record set needs a unit of work");
  }
}

Recordset::~Recordset() {
  auto lock = workspace_->Lock();
  impl_.reset();
}

void Recordset::Open(std::string_view source, std::string_view connection_text) {
  auto lock = workspace_->Enter("Recordset.Open");
  if (impl_ != nullptr) {
    throw Error(ErrorCode::kInvalidArgument, "Recordset.Open", "the record set is already open");
  }
  FileTransaction& file = workspace_->Transaction(connection_text, "Recordset.Open");
  PooledConnection& connection = file.connection();
  const RegionalSettings& regional = workspace_->regional();
  std::optional<Value> literal;
  std::shared_ptr<const PlannedQuery> query = connection.FindPlanned(source, regional, &literal);
  if (query != nullptr) {
    if (literal) CheckConditionLiteral(*literal, *query->plan.condition);
  } else {
    const AccessStatement statement = ParseAccessSql(source, regional);
    if (statement.kind == AccessStatement::Kind::kDelete) {
      throw Error(ErrorCode::kInvalidArgument, "Recordset.Open",
                  "a record set opens a SELECT; a DELETE runs through Command.Execute");
    }
    query = connection.PlanAndKeep(statement, source, workspace_->engine(), &literal);
  }
  auto impl = std::make_unique<RecordsetImpl>(file, std::move(query), std::move(literal));
  impl->Start();
  impl_ = std::move(impl);
}

void Recordset::Close() {
  auto lock = workspace_->Lock();
  impl_.reset();
}

bool Recordset::IsOpen() const { return impl_ != nullptr && !workspace_->ended(); }

namespace {
RecordsetImpl& Opened(const std::unique_ptr<RecordsetImpl>& impl, const Workspace& workspace,
                      const char* source) {
  if (impl == nullptr || workspace.ended()) {
    throw Error(ErrorCode::kClosed, source, "the record set is not open");
  }
  return *impl;
}
}  // namespace

int64_t Recordset::AbsolutePosition() const {
  auto lock = workspace_->Lock();
  return Opened(impl_, *workspace_, "Recordset.AbsolutePosition").AbsolutePosition();
}

bool Recordset::Eof() const {
  auto lock = workspace_->Lock();
  return Opened(impl_, *workspace_, "Recordset.EOF").Eof();
}

void Recordset::MoveNext() {
  auto lock = workspace_->Lock();
  Opened(impl_, *workspace_, "Recordset.MoveNext").MoveNext();
}

Value Recordset::Field(std::string_view name) const {
  auto lock = workspace_->Lock();
  return Opened(impl_, *workspace_, "Recordset.Fields").Field(name);
}

void Recordset::SetField(std::string_view name, const Value& value) {
  auto lock = workspace_->Lock();
  Opened(impl_, *workspace_, "Recordset.Fields").SetField(name, value);
}

void Recordset::AddNew() {
  auto lock = workspace_->Lock();
  Opened(impl_, *workspace_, "Recordset.AddNew").AddNew();
}

void Recordset::Update() {
  auto lock = workspace_->Lock();
  Opened(impl_, *workspace_, "Recordset.Update").Update();
}

}  // namespace kq::ado
