// Connection: the ADODB.Connection object. Opening it attaches it to its
// workspace's transaction on the file the connection text names (one per file
// and workspace, however many connections name it); Close detaches it. The
// transaction itself lives as long as the workspace.
#include "host/ado/ado.h"
#include "host/ado/workspace.h"
#include "host/core/error.h"

namespace kq::ado {

Connection::Connection(std::shared_ptr<Workspace> workspace) : workspace_(std::move(workspace)) {
  if (workspace_ == nullptr) {
    throw Error(ErrorCode::kInvalidArgument, "Connection", "a connection needs a unit of work");
  }
}

Connection::~Connection() = default;

void Connection::Open(std::string_view connection_text) {
  auto lock = workspace_->Enter("Connection.Open");
  if (transaction_ != nullptr) {
    throw Error(ErrorCode::kInvalidArgument, "Connection.Open", "the connection is already open");
  }
  transaction_ = &workspace_->Transaction(connection_text, "Connection.Open");
}

void Connection::Close() {
  auto lock = workspace_->Lock();
  transaction_ = nullptr;
}

bool Connection::IsOpen() const { return transaction_ != nullptr && !workspace_->ended(); }

FileTransaction& Connection::transaction() const {
  if (!IsOpen()) throw Error(ErrorCode::kClosed, "Connection", "the connection is not open");
  return *transaction_;
}

}  // namespace kq::ado
