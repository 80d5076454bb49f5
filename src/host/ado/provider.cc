/*
 * Fronts one connection pool, which is handed to each unit of work and also serves reads made
 * outside them. Settings, limits and the engine are read from or passed to that pool, so no second
 * copy is kept here. Script-visible objects are made by name and bound to the workspace the caller
 * supplies.
 */
#include "host/ado/provider.h"

#include "host/ado/ado.h"
#include "host/ado/workspace.h"
#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/pool/connection_pool.h"

namespace kq::ado {

Provider::Provider(const RegionalSettings& regional, std::shared_ptr<Engine> engine) {
  // Checked before the pool is built, because engine() later returns a reference and has no way to
  // report a missing engine.
  if (engine == nullptr) throw Error(ErrorCode::kInvalidArgument, "Provider", "no engine");
  pool_ = std::make_shared<ConnectionPool>(regional, std::move(engine));
}

Provider::~Provider() = default;

const RegionalSettings& Provider::regional() const { return pool_->regional(); }

Engine& Provider::engine() const { return pool_->engine(); }

void Provider::KeepIdle(size_t connections) { pool_->KeepIdle(connections); }

void Provider::LimitOpen(size_t connections) { pool_->LimitOpen(connections); }

std::shared_ptr<const void> Provider::Spare() { return pool_->Spare(); }

std::shared_ptr<Workspace> Provider::BeginWork(AccessMode mode) {
  return std::make_shared<Workspace>(mode, pool_);
}

void Provider::ReadFile(std::string_view connection_text,
                        const std::function<void(PooledConnection&)>& read, const FindFile& find) {
  const ConnectionPool::Found found = pool_->Find(connection_text, "Provider.ReadFile", find);
  // The lease is a local object, so its destructor runs after `read` returns or throws.
  const LeasedConnection connection(*pool_, pool_->Lease(found.key));
  read(*connection);
}

FileKey Provider::Locate(std::string_view connection_text, const FindFile& find) {
  // Keeps only the key of the lookup and takes no lease. Errors name Provider.ReadFile as their
  // source here too.
  return pool_->Find(connection_text, "Provider.ReadFile", find).key;
}

ObjectRef Provider::CreateObject(std::string_view progid,
                                 const std::shared_ptr<Workspace>& workspace) {
  if (EqualsIgnoreCase(progid, "ADODB.Recordset")) return std::make_shared<Recordset>(workspace);
  if (EqualsIgnoreCase(progid, "ADODB.Connection")) return std::make_shared<Connection>(workspace);
  if (EqualsIgnoreCase(progid, "ADODB.Command")) return std::make_shared<Command>(workspace);
  // The message quotes the ProgID as the caller spelled it.
  throw Error(ErrorCode::kNotFound, "Server.CreateObject",
              "no object named \"" + std::string(progid) + "\"");
}

}  // namespace kq::ado
