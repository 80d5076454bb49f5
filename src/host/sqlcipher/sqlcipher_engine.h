// SqlCipherEngine: the embedded engine, SQLite with SQLCipher's page
// encryption (SQLCipher 3.4, the SQLite 3.15 dialect).
//
// Every database file is encrypted with its password. The key is derived from
// the password and the file's salt (its first 16 bytes) once per process, with
// SQLCipher's own derivation (PBKDF2-HMAC-SHA1, 64000 rounds, 32 bytes), and
// each new connection is keyed with that raw key: a passphrase open
// costs tens of milliseconds, a raw-key open almost nothing. Files made by
// CreateDatabase are keyed with the passphrase itself, so the sqlcipher tool
// opens them with PRAGMA key = '<password>'. The salt is read through the
// new connection's own file handle: nothing but SQLite's file layer opens a
// database file, since closing any other descriptor of it would drop the
// locks of every connection of the process.
//
// ConnectFile opens the file relative to a descriptor of its folder, reached
// with no link on the way and held while connections to the file are open;
// the file there must be the one asked for before anything opens it, and the
// descriptor SQLite's unix file layer opened is checked again (see OpenedFile
// in the source): another file is refused (kBusy) unread.
//
// Connect refuses, with Error(kAccessDenied) and a message that never holds
// the password: a wrong password, a plaintext SQLite file, a file too short or
// foreign to be a database, and a file that another known path names (a hard
// link: one database under two names, host/files/database_files.h). Every file opened is
// known from then on, and held as open while its connection is. Each connection runs in WAL mode
// with the options' synchronous level and busy timeout.
//
// Thread-safe: the cache of derived keys is guarded by a mutex.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/engine/engine.h"

namespace kq::sqlcipher {

struct SqlCipherOptions {
  // How long a connection waits for a lock another connection holds.
  std::chrono::milliseconds busy_timeout{5000};
  // PRAGMA synchronous: FULL (true) syncs the WAL on every commit; NORMAL
  // (false) only at checkpoints, which may lose the latest commits on a power
  // failure but never corrupts the file.
  bool synchronous_full = true;
  // A server's engine: each file's folder is locked as served
  // (host/files/serving_locks.h) before the file is opened, for the rest of the process.
  bool hold_serving_locks = false;
};

class SqlCipherEngine final : public ado::Engine {
 public:
  // Throws Error(kAccessDenied) when the linked library has no encryption.
  explicit SqlCipherEngine(SqlCipherOptions options = {});
  ~SqlCipherEngine() override;

  std::unique_ptr<ado::EngineConnection> Connect(const std::string& path,
                                                 const std::string& password) override;
  std::unique_ptr<ado::EngineConnection> ConnectFile(const std::string& path,
                                                     const std::string& password,
                                                     const ado::FileIdentity& file) override;
  std::string Translate(const ado::EngineQuery& query) const override;
  std::chrono::milliseconds BusyTimeout() const override { return options_.busy_timeout; }
  // A database file: the pool finds it on disk, messages name it by its
  // path, and no server speaks; reads cost less than a reader would.
  std::optional<ado::FileIdentity> Locate(const std::string& /*path*/,
                                          const char* /*source*/) const override {
    return std::nullopt;
  }
  std::string DatabaseName(const std::string& path) const override {
    return "the database file " + path;
  }
  void SetNoticeLog(std::function<void(std::string_view)> /*log*/) override {}
  bool ReadsPipelined() const override { return false; }
  std::unique_ptr<ado::PipelinedReader> OpenReader(const std::string& /*path*/,
                                                   const ado::EngineQuery& /*query*/) override {
    return nullptr;
  }
  bool ReadsAhead() const override { return false; }
  void CreateDatabase(const std::string& path, const std::string& password,
                      std::string_view schema_sql, std::string_view initial_sql,
                      Date first_day) override;

  const SqlCipherOptions& options() const { return options_; }

 private:
  // Connect, and when `file` is given, refuses another file (ConnectFile).
  std::unique_ptr<ado::EngineConnection> Open(const std::string& path, const std::string& password,
                                              const ado::FileIdentity* file);
  // The raw key text "x'<64 hex digits>'" for the password and salt.
  std::string RawKey(const std::string& password, const std::string& salt, bool* cached);
  void Remember(const std::string& password, const std::string& salt, const std::string& key);

  SqlCipherOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::string> keys_;  // salt + password -> raw key text
};

}  // namespace kq::sqlcipher
