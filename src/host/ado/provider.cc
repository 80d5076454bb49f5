#include "host/ado/provider.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/ado/ado.h"
#include "host/ado/connection_pool.h"
#include "host/ado/workspace.h"
#include "host/ascii.h"
#include "host/error.h"

namespace kq::ado {
namespace {}  // namespace

Provider::Provider(const RegionalSettings& regional, std::shared_ptr<Engine> engine)
    : regional_(regional), engine_(std::move(engine)) {
  if (engine_ == nullptr) throw Error(ErrorCode::kInvalidArgument, "Provider", "no engine");
  pool_ = std::make_shared<ConnectionPool>(regional_, engine_);
}

Provider::~Provider() = default;

std::shared_ptr<Workspace> Provider::BeginWork(AccessMode mode) {
  return std::make_shared<Workspace>(mode, pool_);
}

void Provider::ReadFile(std::string_view connection_text,
                        const std::function<void(PhysicalConnection&)>& read,
                        const FindFile& find) {
  constexpr const char* kSource = "Provider.ReadFile";
  std::shared_ptr<const ReadConnectionText> text = pool_->ReadText(connection_text);
  const ConnectionText& parsed = text->parsed;
  if (!IsAccessDriver(parsed.driver)) {
    throw Error(ErrorCode::kNotFound, kSource,
                "no database driver named \"" + parsed.driver + "\"");
  }
  struct stat st {};
  if ((find ? find(parsed.database, &st) : ::stat(parsed.database.c_str(), &st)) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw Error(ErrorCode::kNotFound, kSource,
                  "database file " + parsed.database + " does not exist");
    }
    throw Error(ErrorCode::kAccessDenied, kSource,
                "cannot reach database file " + parsed.database + ": " + std::strerror(errno));
  }
  std::unique_ptr<PhysicalConnection> connection =
      pool_->Lease(FileKey{parsed.database, st.st_dev, st.st_ino, parsed.password});
  try {
    read(*connection);
  } catch (...) {
    if (!connection->engine().InTransaction()) pool_->Return(std::move(connection));
    throw;
  }
  if (!connection->engine().InTransaction()) pool_->Return(std::move(connection));
}

ObjectRef Provider::CreateObject(std::string_view progid,
                                 const std::shared_ptr<Workspace>& workspace) {
  if (EqualsIgnoreCase(progid, "ADODB.Recordset")) return std::make_shared<Recordset>(workspace);
  if (EqualsIgnoreCase(progid, "ADODB.Connection")) return std::make_shared<Connection>(workspace);
  if (EqualsIgnoreCase(progid, "ADODB.Command")) return std::make_shared<Command>(workspace);
  throw Error(ErrorCode::kNotFound, "Server.CreateObject",
              "no object named \"" + std::string(progid) + "\"");
}

}  // namespace kq::ado
