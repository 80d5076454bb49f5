#include "host/sqlcipher/sqlcipher_engine.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "host/files/database_files.h"
#include "host/files/open_without_links.h"
#include "host/files/serving_locks.h"
#include "host/sqlcipher/sqlcipher_connection.h"
#include "host/sqlcipher/sqlite_error.h"

namespace kq::sqlcipher {
namespace {

// SQLCipher 3 key derivation defaults.
constexpr int kSaltBytes = 16;
constexpr int kKdfIterations = 64000;
constexpr int kKeyBytes = 32;
// A site may have thousands of counters, each with a salt of its own: a key
// derived again costs a new connection to its file tens of milliseconds.
constexpr size_t kMaxCachedKeys = 16384;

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

// The device and inode of the main file of a connection just opened, from
// the descriptor the library opened it with: nothing else may open the file
// (see ReadSalt), and a path names whatever is there now, not the file the
// library holds. The public file object is only the head of the unix file
// layer's own, which begins {methods, vfs, inode info, descriptor}, as it has
// since SQLite 3.7. That head is believed only when its vfs is the unix VFS
// the connection was opened with and the descriptor is of a regular file;
// anything else is refused, never guessed.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode_info;
  int fd;
};

struct stat OpenedFile(sqlite3* db, const std::string& path) {
  sqlite3_file* file = nullptr;
  sqlite3_vfs* const unix_vfs = sqlite3_vfs_find(nullptr);
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || unix_vfs == nullptr ||
      std::strncmp(unix_vfs->zName, "unix", 4) != 0) {
    Refuse("cannot tell which file " + path + " is");
  }
  const auto* head = reinterpret_cast<const char*>(file);
  sqlite3_vfs* vfs = nullptr;
  int fd = -1;
  std::memcpy(&vfs, head + offsetof(UnixFileHead, vfs), sizeof(sqlite3_vfs*));
  std::memcpy(&fd, head + offsetof(UnixFileHead, fd), sizeof fd);
  struct stat st {};
  if (vfs != unix_vfs || fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Refuse("cannot tell which file " + path + " is");
  }
  return st;
}

// The library opens and removes a database file's side files (the
// write-ahead log "-wal", its shared memory "-shm", a "-journal") by path,
// each when it needs it, and the file itself by path too. For the files that
// ConnectFile opens, those calls go to the folder the file was found in
// (reached as the file was, with no link on the way, and checked to hold that
// very file before the library opens anything), held open as long as a
// connection to the file is, not to whatever the path leads to by then: a side file of another
// database (its folder swapped in meanwhile) would be read and written, or removed, as this one's.
// One folder per path at a time: the connections to a file replaced at its path have all closed
// before the new file is opened (host/files/open_without_links.h). Every other call is the
// library's own.
struct PinnedFolder {
  int fd = -1;       // O_PATH
  std::string name;  // the file's own name in it
  ~PinnedFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// By path. Never destroyed: the library may call in while the process ends.
struct Pinned {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<const PinnedFolder>, std::less<>> folders;
};
Pinned& pinned = *new Pinned;

// The folder pinned for a call on `name`, and the name to use in it.
std::shared_ptr<const PinnedFolder> PinnedFor(std::string_view name, std::string* here) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    if (!name.ends_with(suffix)) continue;
    std::lock_guard lock(pinned.mutex);
    const auto it = pinned.folders.find(name.substr(0, name.size() - suffix.size()));
    if (it == pinned.folders.end()) continue;
    auto folder = it->second.lock();
    if (folder == nullptr) continue;
    *here = folder->name + std::string(suffix);
    return folder;
  }
  return nullptr;
}

using OpenCall = int (*)(const char*, int, int);
using UnlinkCall = int (*)(const char*);
OpenCall library_open = nullptr;
UnlinkCall library_unlink = nullptr;

// Set when an open of this thread found the process or the system out of
// file descriptors: the library reports that as any other file it cannot
// open, but it is a passing lack, not a missing file.
thread_local bool out_of_descriptors = false;

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

int OpenPinned(const char* name, int flags, int mode) {
  std::string here;
  const auto folder = PinnedFor(name, &here);
  const int fd = folder != nullptr ? ::openat(folder->fd, here.c_str(), flags | O_NOFOLLOW, mode)
                                   : library_open(name, flags, mode);
  if (fd < 0 && OutOfDescriptors(errno)) out_of_descriptors = true;
  return fd;
}

[[noreturn]] void NoDescriptor(const std::string& path) {
  throw Error(ErrorCode::kBusy, "database",
              "no file descriptor is free to open database file " + path);
}

int UnlinkPinned(const char* name) {
  std::string here;
  if (const auto folder = PinnedFor(name, &here)) return ::unlinkat(folder->fd, here.c_str(), 0);
  return library_unlink(name);
}

// Puts the calls above in place of the unix VFS's, once per process.
bool PinCalls() {
  static const bool done = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr) return false;
    library_open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    library_unlink = reinterpret_cast<UnlinkCall>(vfs->xGetSystemCall(vfs, "unlink"));
    return library_open != nullptr && library_unlink != nullptr &&
           vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&OpenPinned)) ==
               SQLITE_OK &&
           vfs->xSetSystemCall(vfs, "unlink",
                               reinterpret_cast<sqlite3_syscall_ptr>(&UnlinkPinned)) == SQLITE_OK;
  }();
  return done;
}

// The folder of the file at `path`: the one pinned while connections to it
// are open, else its folder now, pinned from here on.
std::shared_ptr<const PinnedFolder> Pin(const std::string& path) {
  if (!PinCalls()) Refuse("cannot tell which file " + path + " is");
  std::lock_guard lock(pinned.mutex);
  std::erase_if(pinned.folders, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<const PinnedFolder>& known = pinned.folders[path];
  if (auto folder = known.lock()) return folder;
  const size_t slash = path.rfind('/');
  const std::string at = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
  auto folder = std::make_shared<PinnedFolder>();
  folder->name = slash == std::string::npos ? path : path.substr(slash + 1);
  // As the file was found: no link on the way (a folder swapped for one
  // since is another way, to another file).
  folder->fd = OpenWithoutLinks(at, true);
  if (folder->fd < 0 && OutOfDescriptors(errno)) NoDescriptor(path);
  struct stat st {};
  if (folder->fd >= 0 && (::fstat(folder->fd, &st) != 0 || !S_ISDIR(st.st_mode))) errno = ENOTDIR;
  if (folder->fd < 0 || !S_ISDIR(st.st_mode)) {
    if (errno == ENOENT || errno == ENOTDIR) {
      throw Error(ErrorCode::kNotFound, "database", "database file " + path + " does not exist");
    }
    if (errno == ELOOP) {
      throw Error(ErrorCode::kBusy, "database",
                  "the way to the database file " + path + " changed while it was being opened");
    }
    Refuse("cannot reach database file " + path + ": " + std::strerror(errno));
  }
  known = folder;
  return folder;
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
  // Before any connection: the library's calls are replaced while none runs.
  PinCalls();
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
  return Open(path, password, nullptr);
}

std::unique_ptr<ado::EngineConnection> SqlCipherEngine::ConnectFile(const std::string& path,
                                                                    const std::string& password,
                                                                    const ado::FileIdentity& file) {
  return Open(path, password, &file);
}

std::unique_ptr<ado::EngineConnection> SqlCipherEngine::Open(const std::string& path,
                                                             const std::string& password,
                                                             const ado::FileIdentity* file) {
  CheckFile(path);
  if (options_.hold_serving_locks) {
    const size_t slash = path.rfind('/');
    serving_locks::HoldWhileServing(slash == std::string::npos ? "."
                                    : slash == 0               ? "/"
                                                               : path.substr(0, slash));
  }
  // Declared before the handle: released after it is closed.
  const std::shared_ptr<const PinnedFolder> folder = file != nullptr ? Pin(path) : nullptr;
  std::shared_ptr<const void> held;  // the file held open (host/files/database_files.h)
  if (folder != nullptr) {
    // The file in the pinned folder is the one found, before anything opens it.
    struct stat st {};
    if (::fstatat(folder->fd, folder->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        throw Error(ErrorCode::kNotFound, "database", "database file " + path + " does not exist");
      }
      Refuse("cannot reach database file " + path + ": " + std::strerror(errno));
    }
    if (st.st_dev != file->device || st.st_ino != file->inode) {
      throw Error(ErrorCode::kBusy, "database",
                  "the database file " + path + " was replaced while it was being opened");
    }
  }
  HandleGuard guard;
  out_of_descriptors = false;
  int rc = sqlite3_open_v2(path.c_str(), &guard.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if ((rc & 0xff) == SQLITE_CANTOPEN && out_of_descriptors) NoDescriptor(path);
  if ((rc & 0xff) == SQLITE_CANTOPEN) {
    CheckFile(path);  // gone meanwhile: not found
    Refuse("cannot read database file " + path);
  }
  if (rc != SQLITE_OK) throw SqliteError(rc, guard.db, "opening " + path);
  const struct stat opened = OpenedFile(guard.db, path);
  if (file != nullptr && (opened.st_dev != file->device || opened.st_ino != file->inode)) {
    throw Error(ErrorCode::kBusy, "database",
                "the database file " + path + " was replaced while it was being opened");
  }
  // One file under two names would be two databases to the callers (and to
  // the library, two -wal files): refused, unread, once the other is known.
  // Known from here on, and held while the connection is open: nothing else
  // of the process opens it, or the files beside it, under any name.
  std::string other;
  held = database_files::Claim(path, opened, &other);
  if (held == nullptr) {
    Refuse("the counter database " + path + " is the file " + other +
           " under another name (a hard link): each counter needs a database file of its own");
  }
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
    // The log and its shared memory are opened by the first read.
    if ((rc & 0xff) == SQLITE_CANTOPEN && out_of_descriptors) NoDescriptor(path);
    throw SqliteError(rc, guard.db, "opening " + path);
  }
  if (!cached) Remember(password, salt, key);
  OPENSSL_cleanse(key.data(), key.size());

  Pragma(guard.db, "PRAGMA journal_mode=WAL", path);
  Pragma(guard.db,
         options_.synchronous_full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", path);
  struct Kept {
    std::shared_ptr<const PinnedFolder> folder;
    std::shared_ptr<const void> held;
  };
  auto connection = std::make_unique<SqlCipherConnection>(
      guard.db, path, std::make_shared<const Kept>(Kept{folder, std::move(held)}));
  guard.db = nullptr;
  return connection;
}

}  // namespace kq::sqlcipher
