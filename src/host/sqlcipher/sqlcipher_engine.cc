#include "host/sqlcipher/sqlcipher_engine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "host/sqlcipher/sqlcipher_connection.h"
#include "host/sqlcipher/sqlite_error.h"

namespace kq::sqlcipher {
namespace {

// SQLCipher 3 key derivation defaults.
constexpr int kSaltBytes = 16;
constexpr int kKdfIterations = 64000;
constexpr int kKeyBytes = 32;
constexpr size_t kMaxCachedKeys = 64;

[[noreturn]] void Refuse(const std::string& message) {
  throw Error(ErrorCode::kAccessDenied, "database", message);
}

// Closes the handle unless released: a connection that fails half-way.
struct HandleGuard {
  sqlite3* db = nullptr;
  ~HandleGuard() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

// The database file must exist and be a regular file: found with stat, so
// that nothing but the library's own file layer ever opens it.
void CheckFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw Error(ErrorCode::kNotFound, "database", "database file " + path + " does not exist");
    }
    Refuse("cannot reach database file " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw Error(ErrorCode::kNotFound, "database", path + " is not a database file");
  }
}

// The first bytes of the file: the salt of an encrypted file. Read through
// the connection's own file handle. On Linux, closing any descriptor of a
// file drops every lock the process holds on it, the other connections'
// included; the library's file layer shares one set of descriptors per file
// among a process's connections and closes none while any of them holds a
// lock, so it is the only thing that may open the file while connections are
// open.
std::string ReadSalt(sqlite3* db, const std::string& path) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    Refuse("cannot read database file " + path);
  }
  std::string salt(kSaltBytes, '\0');
  const int rc = file->pMethods->xRead(file, salt.data(), kSaltBytes, 0);
  if (rc == SQLITE_IOERR_SHORT_READ) {
    Refuse(path + " is not a counter database (the file is too short)");
  }
  if (rc != SQLITE_OK) Refuse("cannot read database file " + path + ": " + sqlite3_errstr(rc));
  if (std::memcmp(salt.data(), "SQLite format 3", kSaltBytes) == 0) {
    Refuse(path + " is not a counter database (the file is not encrypted)");
  }
  return salt;
}

std::string DeriveRawKey(const std::string& password, const std::string& salt) {
  unsigned char key[kKeyBytes];
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()),
                             static_cast<int>(salt.size()), kKdfIterations, kKeyBytes, key) != 1) {
    throw Error(ErrorCode::kDatabase, "database", "deriving the database key failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "x'";
  for (unsigned char b : key) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += '\'';
  OPENSSL_cleanse(key, sizeof key);
  return text;
}

// The wait for a lock another connection holds, mostly another process's
// writer, which holds it for one batch: a few milliseconds. Tried again 500
// times kBusyStep apart (as the timer allows), then 100 times 1 ms apart,
// then every 10 ms, until the busy timeout (carried in `arg`, in ms). The
// library's own schedule (sleeps from 1 ms growing to 100 ms) comes back
// long after such a batch ended, when that process's next batch has begun.
// `count` is 0 at the first call of each wait.
constexpr auto kBusyStep = std::chrono::microseconds(20);

int WaitWhileBusy(void* arg, int count) {
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) started = now;
  const auto timeout = std::chrono::milliseconds(reinterpret_cast<intptr_t>(arg));
  if (now - started >= timeout) return 0;
  const std::chrono::steady_clock::duration step = count < 500   ? kBusyStep
                                                   : count < 600 ? 50 * kBusyStep
                                                                 : 500 * kBusyStep;
  std::this_thread::sleep_for(std::min(step, started + timeout - now));
  return 1;
}

void Pragma(sqlite3* db, const char* sql, const std::string& path) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(rc, db, "setting up " + path);
}

}  // namespace

SqlCipherEngine::SqlCipherEngine(SqlCipherOptions options) : options_(options) {
  // The library's memory statistics take one process-wide mutex on every
  // allocation and free, which serialises the server's threads; nothing here
  // reads them. Once the library has started (another engine came first) the
  // setting can no longer change and the call fails harmlessly.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  HandleGuard guard;
  if (sqlite3_open_v2(":memory:", &guard.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw Error(ErrorCode::kDatabase, "database", "the SQLite library does not start");
  }
  sqlite3_stmt* stmt = nullptr;
  bool has_cipher = false;
  if (sqlite3_prepare_v2(guard.db, "PRAGMA cipher_version", -1, &stmt, nullptr) == SQLITE_OK) {
    has_cipher = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  if (!has_cipher) Refuse("the SQLite library has no encryption support (SQLCipher)");
}

SqlCipherEngine::~SqlCipherEngine() {
  for (auto& [id, key] : keys_) OPENSSL_cleanse(key.data(), key.size());
}

std::string SqlCipherEngine::RawKey(const std::string& password, const std::string& salt,
                                    bool* cached) {
  {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(salt + password);
    if (it != keys_.end()) {
      *cached = true;
      return it->second;
    }
  }
  *cached = false;
  return DeriveRawKey(password, salt);
}

void SqlCipherEngine::Remember(const std::string& password, const std::string& salt,
                               const std::string& key) {
  std::lock_guard lock(mutex_);
  if (keys_.size() >= kMaxCachedKeys) {
    for (auto& [id, k] : keys_) OPENSSL_cleanse(k.data(), k.size());
    keys_.clear();
  }
  keys_.emplace(salt + password, key);
}

std::unique_ptr<ado::EngineConnection> SqlCipherEngine::Connect(const std::string& path,
                                                                const std::string& password) {
  CheckFile(path);
  HandleGuard guard;
  int rc = sqlite3_open_v2(path.c_str(), &guard.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if ((rc & 0xff) == SQLITE_CANTOPEN) {
    CheckFile(path);  // gone meanwhile: not found
    Refuse("cannot read database file " + path);
  }
  if (rc != SQLITE_OK) throw SqliteError(rc, guard.db, "opening " + path);
  const std::string salt = ReadSalt(guard.db, path);
  // Before the first read: a new connection's first look at the file waits
  // for a moment another connection (of any process) holds it, as every
  // later statement does.
  // The handler's argument carries the timeout itself, not a pointer.
  const auto timeout = static_cast<intptr_t>(options_.busy_timeout.count());
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  sqlite3_busy_handler(guard.db, WaitWhileBusy, reinterpret_cast<void*>(timeout));

  bool cached = false;
  std::string key = RawKey(password, salt, &cached);
  rc = sqlite3_key(guard.db, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    throw SqliteError(rc, guard.db, "keying " + path);
  }
  rc = sqlite3_exec(guard.db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    OPENSSL_cleanse(key.data(), key.size());
    if ((rc & 0xff) == SQLITE_NOTADB) {
      Refuse("the database password is wrong, or " + path + " is not a counter database");
    }
    throw SqliteError(rc, guard.db, "opening " + path);
  }
  if (!cached) Remember(password, salt, key);
  OPENSSL_cleanse(key.data(), key.size());

  Pragma(guard.db, "PRAGMA journal_mode=WAL", path);
  Pragma(guard.db,
         options_.synchronous_full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", path);
  auto connection = std::make_unique<SqlCipherConnection>(guard.db, path);
  guard.db = nullptr;
  return connection;
}

}  // namespace kq::sqlcipher
