/*
 * Gives each test a counter database of its own in a temporary folder, on the engine its parameter
 * picks. Visits go through the in-process host, while the row helpers reach the same database
 * through the same provider, each in a unit of work it commits before returning. A test can thus
 * set rows, run a visit and read back what the visit left.
 */
#include "pages/counter_fixture.h"

#include "host/ado/ado.h"
#include "host/ado/workspace.h"
#include "host/engine/engine.h"
#include "host/pg/pg_engine.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "pages/default.h"

namespace kq::testing {

namespace {
// PageRow copies just these columns, so comparing two of its results overlooks a change in a
// column not listed here.
const char* const kPageColumns[] = {"PAGENAME", "TOTAL",    "TODAY",    "TOMONTH",  "DAYMAX",
                                    "THEDAY",   "MONTHMAX", "THEMONTH", "DATETEMP", "FIRSTDAY"};
}

void CounterFixture::SetUp() {
  site_ = std::make_unique<TempSite>("kq-pages");
  std::filesystem::create_directories(site_->root());
  root_ = site_->root();
  std::shared_ptr<ado::Engine> engine;
  if (GetParam() == EngineKind::kPostgres) {
    KQ_REQUIRE_POSTGRES(url);
    database_ = std::make_unique<PgTestDatabase>(*url);
    pg::PgOptions options;
    options.url = database_->url();
    options.site_root = std::filesystem::canonical(root_).string();
    // Keeps root_ spelled as the engine's site_root, even where the temporary folder is reached
    // through a symbolic link.
    root_ = options.site_root;
    engine = std::make_shared<pg::PgEngine>(options);
  } else {
    engine = std::make_shared<sqlcipher::SqlCipherEngine>();
  }
  // AddCounter gives the path of the database file; the folder is kept because ConnText appends
  // the file name itself.
  folder_ = site_->AddCounter(*engine, kTestPassword, first_day_).parent_path();
  engine_ = engine;
  provider_ = std::make_unique<ado::Provider>(regional_, engine);
  host_ = std::make_unique<InProcessHost>(*provider_, folder_);
}

// GoogleTest puts this in the test's name, so it must be unique and hold only letters, digits and
// underscores.
std::string EngineName(const ::testing::TestParamInfo<EngineKind>& info) {
  return info.param == EngineKind::kFile ? "File" : "Postgres";
}

// Users go before what they use: the host refers to the provider, which shares the engine.
// Resetting an empty pointer does nothing, so this also works after a partial SetUp.
void CounterFixture::TearDown() {
  host_.reset();
  provider_.reset();
  engine_.reset();
  database_.reset();
  site_.reset();
}

// The component is new for each call, but host_ stays, so a session lasts from call to call.
InProcessHost::Result CounterFixture::Run(std::string_view item, const std::string& addr,
                                          Instant now, ado::AccessMode mode) {
  pages::Default component(kTestPassword, pages::DefaultCredits());
  return host_->Run(component, item, addr, now, mode);
}

InProcessHost::Result CounterFixture::Visit(const std::string& addr, Instant now) {
  return Run("", addr, now);
}

InProcessHost::Result CounterFixture::View(Instant now) { return Run("VIEW", "127.0.0.1", now); }

// The separator is a backslash on every platform: /tmp/a/KQ_Counter gives
// DBQ=/tmp/a/KQ_Counter\derediz.mdb.
static std::string ConnText(const std::filesystem::path& folder) {
  return "Driver={Microsoft Access Driver (*.mdb)}; DBQ=" + folder.string() +
         "\\derediz.mdb;PWD=" + kTestPassword + ";";
}

Row CounterFixture::PageRow() {
  auto work = provider_->BeginWork(ado::AccessMode::kRead);
  ado::Recordset rs(work);
  rs.Open("Select * From PAGE_TB", ConnText(folder_));
  Row row;
  for (const char* c : kPageColumns) row[c] = rs.Field(c);
  rs.Close();
  work->Commit();
  return row;
}

void CounterFixture::SetPageRow(const Row& values) {
  auto work = provider_->BeginWork(ado::AccessMode::kWrite);
  ado::Recordset rs(work);
  rs.Open("Select * From PAGE_TB", ConnText(folder_));
  for (const auto& [column, value] : values) rs.SetField(column, value);
  rs.Update();
  rs.Close();
  work->Commit();
}

// AddNew makes Update insert a row; without it, as in SetPageRow, Update changes the current one.
void CounterFixture::AddPageRow(const Row& values) {
  auto work = provider_->BeginWork(ado::AccessMode::kWrite);
  ado::Recordset rs(work);
  rs.Open("Select * From PAGE_TB", ConnText(folder_));
  rs.AddNew();
  for (const auto& [column, value] : values) rs.SetField(column, value);
  rs.Update();
  rs.Close();
  work->Commit();
}

void CounterFixture::DeletePageRows() {
  auto work = provider_->BeginWork(ado::AccessMode::kWrite);
  auto conn = std::make_shared<ado::Connection>(work);
  conn->Open(ConnText(folder_));
  ado::Command cmd(work);
  cmd.ActiveConnection(conn);
  cmd.CommandText = "Delete From PAGE_TB Where PAGENAME <> ''";
  cmd.Execute();
  work->Commit();
}

std::vector<Visitor> CounterFixture::Visitors() {
  auto work = provider_->BeginWork(ado::AccessMode::kRead);
  ado::Recordset rs(work);
  rs.Open("Select * From TEMP_TB", ConnText(folder_));
  std::vector<Visitor> out;
  // An empty table is at Eof at once and gives an empty list.
  for (; !rs.Eof(); rs.MoveNext()) {
    out.push_back({rs.Field("IP").AsText(), rs.Field("VDATE"), rs.Field("VTIME")});
  }
  rs.Close();
  work->Commit();
  return out;
}

// Leaves PAGE_TB alone: a test that needs matching TODAY and TOTAL sets them with SetPageRow.
void CounterFixture::AddVisitor(const std::string& ip, Date day, TimeOfDay time) {
  auto work = provider_->BeginWork(ado::AccessMode::kWrite);
  ado::Recordset rs(work);
  rs.Open("Select * From TEMP_TB", ConnText(folder_));
  rs.AddNew();
  rs.SetField("IP", ip);
  rs.SetField("VDATE", day);
  rs.SetField("VTIME", time);
  rs.Update();
  rs.Close();
  work->Commit();
}

}  // namespace kq::testing
