// See fuzz_site.h.
#include "fuzz_site.h"

#include <stdlib.h>

#include <fstream>

#include "db/schema.h"
#include "host/component/registry.h"
#include "host/core/clock.h"
#include "host/core/error.h"
#include "host/core/regional.h"
#include "host/engine/engine.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "pages/default.h"

namespace kq::fuzz {
namespace {

namespace fs = std::filesystem;

// Keeps the last line only: a fuzzer's log would otherwise grow without end.
class LastLineLog final : public web::LogSink {
 public:
  // Copies the characters into a string of its own, so the text outlives the caller's buffer.
  void Line(std::string_view line) override { last = line; }
  std::string last;
};

// mkdtemp replaces the X's in pattern in place, so pattern must be a writable string, and after
// the call it holds the path of the new folder.
fs::path MakeTempDir() {
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "kq-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw Error(ErrorCode::kHost, "fuzz", "cannot make a temporary folder");
  }
  return pattern;
}

void Write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Enough visitors today that the statistics page of "sub/" passes the size
// from which a reply streams (host_ops.h).
void AddVisitorsToday(ado::Engine& engine, const fs::path& database, Date today) {
  auto connection = engine.Connect(database.string(), std::string(FuzzSite::kPassword));
  // The totals and the 500 visitor rows go in under one write transaction, so no reader sees
  // counts that disagree with the rows.
  connection->Begin(ado::AccessMode::kWrite);
  auto update = connection->Prepare("UPDATE PAGE_TB SET TOTAL = 500, TODAY = 500, DATETEMP = ?1");
  update->Bind(1, today);
  update->Step();
  auto insert = connection->Prepare("INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES (?1, ?2, ?3)");
  for (int i = 0; i < 500; ++i) {
    insert->Reset();
    insert->Bind(1, "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    insert->Bind(2, today);
    // Visits are 16 seconds apart, so the last falls at 7984 seconds, 02:13:04, before the fixed
    // clock's 10:00.
    insert->Bind(3, TimeOfDay{i * 16});
    insert->Step();
  }
  connection->Commit();
}

}  // namespace

// The order of the members matters: provider is built from regional and engine, so both are
// declared above it and are destroyed after it.
struct FuzzSite::Parts {
  RegionalSettings regional = RegionalSettings::Create();
  FixedClock clock{Instant{Date::FromYmd(2026, 3, 5), TimeOfDay::FromHms(10, 0, 0)}};
  // Fuzzing writes many visits: no sync on every commit.
  std::shared_ptr<sqlcipher::SqlCipherEngine> engine =
      std::make_shared<sqlcipher::SqlCipherEngine>(sqlcipher::SqlCipherOptions{
          .busy_timeout = std::chrono::milliseconds(100), .synchronous_full = false});
  ado::Provider provider{regional, engine};
  ComponentRegistry registry;
  LastLineLog log;
};

FuzzSite& FuzzSite::Get() {
  static FuzzSite site;
  return site;
}

FuzzSite::FuzzSite() : dir_(MakeTempDir()), parts_(std::make_unique<Parts>()) {
  const fs::path root = dir_ / "site";
  const std::string include = "<!--#include virtual=\"KQ_Counter/Default\" -->";
  Write(root / "index.html", "<html><body>\xe8\xae\xbf\xe9\x97\xae " + include + "</body></html>");
  Write(root / "page.htm", "<p>no counter here</p>");
  Write(root / "stats.html",
        "<!--#include virtual=\"/KQ_Counter/Default?WCI=VIEW\" -->"
        "<!--#include virtual=\"sub/KQ_Counter/Default\" -->"
        "<!--#include virtual=\"/page.htm\" -->");
  Write(root / "style.css", "p { color: red }");
  Write(root / "a" / "index.htm", include);
  Write(root / "a" / "b.txt", "text");
  Write(root / ".hidden", "dot-file");
  Write(root / "KQ_Counter" / "notes.txt", "inside the component folder");
  Write(root / "sub" / "index.html", include);
  Write(dir_ / "outside" / "secret.txt", "outside the site");
  // A relative link target is resolved from the link's own folder, so "../outside" leads from the
  // root to its sibling under dir_.
  fs::create_directory_symlink("../outside", root / "out");
  // The link dangles until the loop below creates the database.
  fs::create_symlink("KQ_Counter/derediz.mdb", root / "db.txt");
  for (const fs::path& folder : {root / "KQ_Counter", root / "sub" / "KQ_Counter"}) {
    fs::create_directories(folder);
    parts_->engine->CreateDatabase((folder / "derediz.mdb").string(), std::string(kPassword),
                                   db::SchemaSql(), db::InitialSql(), Date::FromYmd(2026, 1, 1));
  }
  // Needs the database made by the loop above, and takes the date from the fixed clock so that the
  // rows fall on the day the site serves.
  AddVisitorsToday(*parts_->engine, root / "sub" / "KQ_Counter" / "derediz.mdb",
                   parts_->clock.Read().date);
  parts_->registry.Register(pages::DefaultComponent(
      [] {
        return std::make_unique<pages::Default>(std::string(kPassword), pages::DefaultCredits());
      },
      std::string(kPassword)));
  web::DispatcherConfig config;
  config.root = root.string();
  config.trusted_proxies = CidrList::Parse("127.0.0.0/8, ::1");
  config.sessions.capacity = 1000;
  // These are plain pointers into parts_, which therefore has to outlive the dispatcher.
  config.registry = &parts_->registry;
  config.provider = &parts_->provider;
  config.regional = &parts_->regional;
  config.clock = &parts_->clock;
  config.log = &parts_->log;
  dispatcher_ = std::make_unique<web::Dispatcher>(std::move(config));
}

// The dispatcher goes first because it points into parts_, and the engine is let go before its
// files are deleted. The error_code overload keeps a failed removal from throwing out of a
// destructor, and remove_all deletes symlinks without following them.
FuzzSite::~FuzzSite() {
  dispatcher_.reset();
  parts_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// The reference is to the live string, so the next logged line changes what it shows; copy it to
// keep it.
const std::string& FuzzSite::last_log() const { return parts_->log.last; }

}  // namespace kq::fuzz
