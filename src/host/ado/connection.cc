// Connection: a logical connection of a workspace. Opening it parses the
// connection text and attaches it to the workspace's link for that file (one
// physical connection and transaction per file and workspace); Close detaches
// it. The link itself lives as long as the workspace.
#include "host/ado/ado.h"
#include "host/ado/workspace.h"
#include "host/error.h"

namespace kq::ado {

Connection::Connection(std::shared_ptr<Workspace> workspace) : workspace_(std::move(workspace)) {
  if (workspace_ == nullptr) {
    throw Error(ErrorCode::kInvalidArgument, "Connection", "a connection needs a unit of work");
  }
}

Connection::~Connection() = default;

void Connection::Open(std::string_view connection_text) {
  auto lock = workspace_->Enter("Connection.Open");
  if (link_ != nullptr) {
    throw Error(ErrorCode::kInvalidArgument, "Connection.Open", "the connection is already open");
  }
  link_ = &workspace_->Link(connection_text, "Connection.Open");
}

void Connection::Close() {
  auto lock = workspace_->Lock();
  link_ = nullptr;
}

bool Connection::IsOpen() const { return link_ != nullptr && !workspace_->ended(); }

PhysicalLink& Connection::link() const {
  if (!IsOpen()) throw Error(ErrorCode::kClosed, "Connection", "the connection is not open");
  return *link_;
}

}  // namespace kq::ado
