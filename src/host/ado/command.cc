// Command: runs the one statement that changes data without a record set,
// the DELETE, in the transaction of its active connection, as a write of the
// unit of work (workspace.h: refused in kRead before anything runs). The
// record sets still reading the table first read their remaining rows
// (file_transaction.h).
#include <atomic>

#include "host/ado/ado.h"
#include "host/ado/workspace.h"
#include "host/core/error.h"
#include "host/engine/access_query.h"

namespace kq::ado {
namespace {
std::atomic<uint64_t> deletes_run{0};
}  // namespace

uint64_t Command::DeletesRun() { return deletes_run.load(); }

Command::Command(std::shared_ptr<Workspace> workspace) : workspace_(std::move(workspace)) {
  if (workspace_ == nullptr) {
    throw Error(ErrorCode::kInvalidArgument, "Command", "a command needs a unit of work");
  }
}

Command::~Command() = default;

void Command::ActiveConnection(std::shared_ptr<Connection> connection) {
  connection_ = std::move(connection);
}

void Command::Execute() {
  auto lock = workspace_->Enter("Command.Execute");
  if (connection_ == nullptr || !connection_->IsOpen()) {
    throw Error(ErrorCode::kClosed, "Command.Execute", "the command has no open connection");
  }
  FileTransaction& transaction = connection_->transaction();
  if (&transaction.workspace() != workspace_.get()) {
    throw Error(ErrorCode::kInvalidArgument, "Command.Execute",
                "the connection belongs to another unit of work");
  }
  const AccessStatement statement = ParseAccessSql(CommandText, workspace_->regional());
  if (statement.kind != AccessStatement::Kind::kDelete) {
    throw Error(ErrorCode::kInvalidArgument, "Command.Execute",
                "a command runs a DELETE; a SELECT opens a record set");
  }
  const QueryPlan plan = PlanQuery(statement, transaction.connection().Table(statement.table));
  transaction.BeforeWrite(plan.query.table, FileTransaction::Write::kChange, "Command.Execute");
  PooledConnection& connection = transaction.connection();
  const std::string sql = workspace_->engine().Translate(plan.query);
  const LeasedStatement run(connection, plan.query, sql);
  deletes_run.fetch_add(1);
  if (plan.literal) run->Bind(1, *plan.literal);
  while (run->Step()) {
  }
  transaction.NoteDeleted(plan.query.table);
}

}  // namespace kq::ado
