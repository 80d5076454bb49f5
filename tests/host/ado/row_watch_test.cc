/*
 * Drives short units of writes against PAGE_TB and TEMP_TB and checks which rows two RowWatch
 * objects hold afterwards. Each case hands its watches to the transaction of a write workspace,
 * then reads and writes through ordinary record sets and commands on that workspace, so the
 * watches learn of the rows only from that traffic. The unit is then rolled back, and the rows
 * held are turned into text and compared with the expected lines. An empty expected text means the
 * watch holds no row.
 */
#include "host/ado/row_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "host/ado/ado.h"
#include "host/ado/ado_fixture.h"
#include "host/ado/workspace.h"

namespace kq::ado {
namespace {

using testing::EnginesFixture;

const Date kDay = Date::FromYmd(2026, 3, 5);
const Date kNextDay = Date::FromYmd(2026, 3, 6);

class RowWatchTest : public EnginesFixture {
 protected:
  // The rows a watch keeps, one a line: "row" (its id known) or
  // "inserted", then each field's value ("-" empty, "?" not known).
  std::string Describe(const RowWatch& watch) const {
    std::string out;
    for (const RowWatch::Row& row : watch.rows()) {
      out += row.rowid ? "row" : "inserted";
      for (const std::optional<Value>& v : row.values) {
        out += ' ';
        // The unset optional is tested first because the later branches dereference it. A row with
        // its id known and the values 5, 0 and empty becomes "row 5 0 -".
        out += !v ? "?" : v->IsEmpty() ? "-" : regional_.Text(*v);
      }
      out += '\n';
    }
    return out;
  }

  void AddCaller(const std::shared_ptr<Workspace>& work, const std::string& ip) {
    auto rs = Open(work, "Select * From TEMP_TB");
    rs->AddNew();
    rs->SetField("IP", ip);
    rs->SetField("VDATE", kDay);
    rs->SetField("VTIME", TimeOfDay::FromHms(10, 0, 0));
    rs->Update();
    rs->Close();
  }
  void Purge(const std::shared_ptr<Workspace>& work) {
    auto connection = std::make_shared<Connection>(work);
    connection->Open(conn());
    Command command(work);
    command.ActiveConnection(connection);
    // The delete spares rows dated kDay, the very date AddCaller writes, so a caller added before
    // it stays in the table.
    command.CommandText = "Delete From TEMP_TB Where VDATE <> #" + regional_.Text(kDay) + "#";
    command.Execute();
  }
};

// What a unit leaves in the watched rows, from its own reads and writes:
// every row kept exists with the values kept; what the unit cannot follow
// is dropped, never guessed.
TEST_P(RowWatchTest, KeepsTheRowsAsTheUnitLeavesThem) {
  // Both texts are compared in every case, so a case that touches one table also checks that the
  // other watch stays empty.
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Workspace>&)> work;
    std::string page;    // PAGE_TB by PAGENAME 'default.asp': TODAY TOTAL DATETEMP
    std::string caller;  // TEMP_TB by IP '10.0.0.1': VDATE
  };
  const Case cases[] = {
      {"the page row read and changed twice through its set",
       [&](const std::shared_ptr<Workspace>& work) {
         auto rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
         rs->SetField("TODAY", 3);
         rs->Update();
         rs->SetField("TOTAL", 7);
         rs->SetField("DATETEMP", kDay);
         rs->Update();
       },
       "row 3 7 " + regional_.Text(kDay) + "\n", ""},
      {"read by a set without the key, then changed: not known",
       [&](const std::shared_ptr<Workspace>& work) {
         // PAGENAME is not among the selected fields, so nothing read here shows that the changed
         // row is the watched one.
         auto rs = Open(work, "Select TODAY,TOTAL From PAGE_TB Where PAGENAME = 'default.asp'");
         rs->SetField("TODAY", 3);
         rs->Update();
       },
       "", ""},
      {"read whole, then changed through a set without the key",
       [&](const std::shared_ptr<Workspace>& work) {
         // This read supplies the key and all three values. The later change replaces TODAY alone,
         // which leaves TOTAL at 0 and DATETEMP empty as first read.
         Open(work, "Select * From PAGE_TB")->Close();
         auto rs = Open(work, "Select TODAY From PAGE_TB Where PAGENAME = 'default.asp'");
         rs->SetField("TODAY", 5);
         rs->Update();
       },
       "row 5 0 -\n", ""},
      {"the key written away",
       [&](const std::shared_ptr<Workspace>& work) {
         auto rs = Open(work, "Select * From PAGE_TB");
         // The row no longer matches 'default.asp', so it must leave the watch though it still
         // exists.
         rs->SetField("PAGENAME", "other.asp");
         rs->Update();
       },
       "", ""},
      {"the caller added",
       [&](const std::shared_ptr<Workspace>& work) { AddCaller(work, "10.0.0.1"); }, "",
       "inserted " + regional_.Text(kDay) + "\n"},
      {"another caller added",
       [&](const std::shared_ptr<Workspace>& work) { AddCaller(work, "10.0.0.9"); }, "", ""},
      {"the caller added, then a delete",
       [&](const std::shared_ptr<Workspace>& work) {
         AddCaller(work, "10.0.0.1");
         // The added row survives this delete in the table, yet the watch is expected to drop it.
         Purge(work);
       },
       "", ""},
      {"a delete, then the caller added",
       [&](const std::shared_ptr<Workspace>& work) {
         Purge(work);
         AddCaller(work, "10.0.0.1");
       },
       "", "inserted " + regional_.Text(kDay) + "\n"},
      {"the caller added, then its row changed through another set",
       [&](const std::shared_ptr<Workspace>& work) {
         AddCaller(work, "10.0.0.1");
         // Reading the added row back turns "inserted" into "row", as its id is now known.
         auto rs = Open(work, "Select * From TEMP_TB Where IP = '10.0.0.1'");
         rs->SetField("VDATE", kNextDay);
         rs->Update();
       },
       "", "row " + regional_.Text(kNextDay) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = std::make_shared<RowWatch>("PAGE_TB", "PAGENAME", Value("default.asp"),
                                           std::vector<std::string>{"TODAY", "TOTAL", "DATETEMP"});
    auto caller = std::make_shared<RowWatch>("TEMP_TB", "IP", Value("10.0.0.1"),
                                             std::vector<std::string>{"VDATE"});
    auto work = provider_->BeginWork(AccessMode::kWrite);
    {
      // The inner block ends what Enter returned before the case makes its own calls on the
      // workspace.
      const auto entered = work->Enter("test");
      FileTransaction& file = work->Transaction(conn(), "test");
      // Both watches are registered before the case's first read or write, or they would miss part
      // of the unit.
      file.Watch(page);
      file.Watch(caller);
    }
    c.work(work);
    // The watches are still owned here, so what they gathered can be compared after the unit is
    // undone.
    work->Rollback();  // each case from the same rows
    EXPECT_EQ(Describe(*page), c.page);
    EXPECT_EQ(Describe(*caller), c.caller);
  }
}

KQ_ADO_ON_EVERY_ENGINE(RowWatchTest);

}  // namespace
}  // namespace kq::ado
