/*
 * Builds the hosts that fault tests drive and judges the database file they leave behind. A
 * request goes from Host::Get through the dispatcher to the Default component, while Exec, State
 * and IntegrityCheck each open a new connection from checker_. The dispatcher config points at the
 * site's clock and regional settings, so a host must not outlive its CounterSite. RestoreCopy
 * needs an earlier SaveCopy.
 */
#include "faults/counter_site.h"

#include <sqlcipher/sqlite3.h>

#include <memory>

#include "host/core/error.h"
#include "host/text/address.h"
#include "pages/default.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;

// In WAL mode commits may still sit in the -wal file, so a copy of the main file alone could lose
// them.
const char* const kSideFiles[] = {"-wal", "-shm"};

}  // namespace

// The 200 ms busy timeout bounds how long a host on engine_ waits for a locked file; checker_
// keeps the default options.
CounterSite::CounterSite(Date first_day, const fs::path& parent)
    : temp_("kq-faults", parent),
      root_(temp_.root()),
      engine_(std::make_shared<sqlcipher::SqlCipherEngine>(
          sqlcipher::SqlCipherOptions{.busy_timeout = std::chrono::milliseconds(200)})),
      checker_(std::make_shared<sqlcipher::SqlCipherEngine>()) {
  temp_.AddCounter(*engine_, kSitePassword, first_day);
}

CounterSite::~CounterSite() = default;

std::unique_ptr<CounterSite::Host> CounterSite::MakeHost(std::shared_ptr<ado::Engine> engine,
                                                         const std::string& password,
                                                         std::chrono::seconds clock_step_back) {
  auto host = std::make_unique<Host>();
  host->provider = std::make_unique<ado::Provider>(regional_, std::move(engine));
  // The factory keeps its own copy of the password, since it runs long after the caller's
  // reference may be gone.
  host->registry.Register(pages::DefaultComponent(
      [password] { return std::make_unique<pages::Default>(password, pages::DefaultCredits()); },
      password));
  // The config holds raw pointers into the Host, which is why it lives on the heap; the
  // dispatcher, declared last there, is destroyed first.
  web::DispatcherConfig config;
  config.root = root_.string();
  config.registry = &host->registry;
  config.provider = host->provider.get();
  config.regional = &regional_;
  config.clock = &clock_;
  config.clock_step_back = clock_step_back;
  config.log = &host->log;
  host->dispatcher = std::make_unique<web::Dispatcher>(std::move(config));
  return host;
}

web::HttpReply CounterSite::Host::Get(const std::string& target, const std::string& client) {
  web::HttpRequest request;
  request.method = "GET";
  request.target = target;
  request.headers = {{"Host", "counter.test"}};
  request.peer = ParseIpAddress(client).value();
  return dispatcher->Handle(request);
}

void CounterSite::Exec(const std::string& sql, const std::vector<Value>& values) {
  auto connection = checker_->Connect(database().string(), kSitePassword);
  auto statement = connection->Prepare(sql);
  // SQL parameters count from 1, so values[0] binds to parameter 1.
  for (size_t i = 0; i < values.size(); ++i) statement->Bind(static_cast<int>(i + 1), values[i]);
  while (statement->Step()) {
  }
}

std::string CounterSite::State() {
  auto connection = checker_->Connect(database().string(), kSitePassword);
  std::string out;
  auto dump = [&](const std::string& sql) {
    auto statement = connection->Prepare(sql);
    while (statement->Step()) {
      for (int i = 0; i < statement->ColumnCount(); ++i) {
        const Value v = statement->Column(i);
        if (i != 0) out += ' ';
        // The NULL marker keeps an empty column's place, so tests can split the line on spaces.
        out += v.IsEmpty() ? std::string("NULL") : regional_.Text(v);
      }
      out += "\n";
    }
  };
  dump(
      "SELECT PAGENAME, TOTAL, TODAY, TOMONTH, DAYMAX, THEDAY, MONTHMAX, THEMONTH, DATETEMP, "
      "FIRSTDAY FROM PAGE_TB");
  // The sort makes the text independent of insertion order, so states compare as plain strings.
  dump("SELECT IP, VDATE, VTIME FROM TEMP_TB ORDER BY IP, VDATE, VTIME");
  return out;
}

std::string CounterSite::IntegrityCheck() {
  try {
    auto connection = checker_->Connect(database().string(), kSitePassword);
    auto statement = connection->Prepare("PRAGMA integrity_check");
    std::string out;
    while (statement->Step())
      out += (out.empty() ? "" : "; ") + regional_.Text(statement->Column(0));
    return out;
  } catch (const Error& e) {
    // An unreadable file becomes text too, so a comparison with "ok" fails showing the cause
    // instead of throwing.
    return std::string("error: ") + e.what();
  }
}

std::string CounterSite::Bytes() const {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const std::string path = database().string();  // kept while the file is open
  // Storage for the file object, aligned as the library's own allocations.
  auto storage = std::make_unique<sqlite3_int64[]>(
      static_cast<size_t>(vfs->szOsFile) / sizeof(sqlite3_int64) + 1);
  // The division rounds down and the extra element covers the remainder: 100 bytes give 12 + 1
  // elements, 104 bytes.
  auto* file = reinterpret_cast<sqlite3_file*>(storage.get());
  int flags = 0;
  // As a main database file, so it shares the host's descriptors and locks.
  if (vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &flags) !=
      SQLITE_OK) {
    // A failed xOpen may still set pMethods, and then needs xClose; the zeroed storage makes the
    // null test reliable.
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    return {};
  }
  std::string bytes;
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) == SQLITE_OK && size > 0) {
    bytes.resize(static_cast<size_t>(size));
    // A short read is not SQLITE_OK either, so a partial content is never returned.
    if (file->pMethods->xRead(file, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK) {
      bytes.clear();
    }
  }
  file->pMethods->xClose(file);
  return bytes;
}

void CounterSite::SaveCopy() {
  fs::copy_file(database(), temp_.path() / "saved.mdb", fs::copy_options::overwrite_existing);
  for (const char* side : kSideFiles) {
    fs::path from = database().string() + side, to = (temp_.path() / "saved.mdb").string() + side;
    // Removed even when there is nothing to copy, or a side file of an earlier save would be
    // paired with this one.
    fs::remove(to);
    if (fs::exists(from)) fs::copy_file(from, to);
  }
}

void CounterSite::RestoreCopy() {
  fs::copy_file(temp_.path() / "saved.mdb", database(), fs::copy_options::overwrite_existing);
  for (const char* side : kSideFiles) {
    fs::path from = (temp_.path() / "saved.mdb").string() + side, to = database().string() + side;
    // A -wal left by the last run could otherwise be replayed onto the restored file.
    fs::remove(to);
    if (fs::exists(from)) fs::copy_file(from, to);
  }
}

}  // namespace kq::testing
