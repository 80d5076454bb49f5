#include "host/web/known_visitors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/ado/ado.h"
#include "host/web/host_ops.h"
#include "host/web/site_fixture.h"

namespace kq::web {
namespace {

const Date kDay = Date::FromYmd(2026, 3, 5);
const Date kNextDay = Date::FromYmd(2026, 3, 6);

class KnownVisitorsTest : public ::testing::Test, public testing::SiteFixture {
 protected:
  KnownVisitorsTest() : known_(provider_, regional_) {
    form_.connection_text = [](std::string_view folder) {
      return ado::testing::ConnectionTextFor(folder);
    };
    form_.reply = [](const RegionalSettings& regional, const Value& today, const Value& total) {
      return regional.Text(today) + "/" + regional.Text(total);
    };
    form_.session_key = "RST";
    folder_ = (root() / "KQ_Counter").string();
  }

  // Runs `change` on a record set of `text` in a unit of work that commits.
  void Change(const std::string& text, const std::function<void(ado::Recordset&)>& change) {
    auto work = provider_.BeginWork(ado::AccessMode::kWrite);
    ado::Recordset rs(work);
    rs.Open(text, ado::testing::ConnectionTextFor(folder_));
    change(rs);
    rs.Close();
    work->Commit();
  }
  void SetPage(const Value& today, const Value& total, const Value& datetemp) {
    Change("Select * From PAGE_TB", [&](ado::Recordset& rs) {
      rs["TODAY"] = today;
      rs["TOTAL"] = total;
      rs["DATETEMP"] = datetemp;
      rs.Update();
    });
  }
  void AddRow(const std::string& ip, Date day) {
    Change("Select * From TEMP_TB", [&](ado::Recordset& rs) {
      rs.AddNew();
      rs["IP"] = ip;
      rs["VDATE"] = day;
      rs["VTIME"] = TimeOfDay::FromHms(10, 0, 0);
      rs.Update();
    });
  }
  // A purge run by this process, as the first visit of a day runs it.
  void Purge(Date today) {
    auto work = provider_.BeginWork(ado::AccessMode::kWrite);
    auto connection = std::make_shared<ado::Connection>(work);
    connection->Open(ado::testing::ConnectionTextFor(folder_));
    ado::Command command(work);
    command.ActiveConnection(connection);
    command.CommandText = "Delete From TEMP_TB Where VDATE <> #" + regional_.Text(today) + "#";
    command.Execute();
    work->Commit();
  }

  // Deletes every visitor row on a connection of its own, as another
  // program would.
  void DeleteRowsBehindItsBack() {
    auto connection = engine_->Connect(folder_ + "/derediz.mdb", ado::testing::kPassword);
    connection->Prepare("DELETE FROM TEMP_TB")->Step();
  }

  std::optional<std::string> Answer(const std::string& client, Date today = kDay) {
    RequestSession session(store_, {}, {});
    return known_.Answer(form_, folder_, client, today, session);
  }
  void Remember(const std::string& client, Date today = kDay) {
    known_.Remember(form_, folder_, client, today);
  }

  // A caller counted today, remembered: TODAY 3, TOTAL 10.
  void Known(const std::string& client = "127.0.0.2") {
    SetPage(3, 10, kDay);
    AddRow(client, kDay);
    Remember(client);
    ASSERT_EQ(known_.size(), 1u);
    ASSERT_EQ(Answer(client), "3/10");
  }

  KnownVisitorForm form_;
  std::string folder_;
  SessionStore store_{{100, std::chrono::minutes(20)}};
  KnownVisitors known_;
};

TEST_F(KnownVisitorsTest, AnswersACallerStoredTodayWithTheCountsAsTheyAreNow) {
  SetPage(3, 10, kDay);
  EXPECT_EQ(Answer("127.0.0.2"), std::nullopt);  // no row of it: the handlers count it
  EXPECT_EQ(known_.size(), 0u);
  AddRow("127.0.0.2", kDay);  // counted by another process, say
  EXPECT_EQ(Answer("127.0.0.2"), "3/10");
  EXPECT_EQ(known_.size(), 1u);
  EXPECT_EQ(Answer("127.0.0.3"), std::nullopt);  // another caller
  // Visits counted since (by any process) show at once.
  SetPage(4, 11, kDay);
  EXPECT_EQ(Answer("127.0.0.2"), "4/11");
  // Remembered: answered without its row.
  DeleteRowsBehindItsBack();
  EXPECT_EQ(Answer("127.0.0.2"), "4/11");

  // The session gets what the handlers leave: a closed record set, and a
  // caller without one gets its cookie.
  RequestSession session(store_, {}, {});
  ASSERT_EQ(known_.Answer(form_, folder_, "127.0.0.2", kDay, session), "4/11");
  auto rs = session.GetAs<ado::Recordset>("RST");
  ASSERT_NE(rs, nullptr);
  EXPECT_FALSE(rs->IsOpen());
  EXPECT_TRUE(session.NewCookie().has_value());
}

// The page row is kept between answers, and every commit of another
// connection (as of another process), also one after a checkpoint that
// empties the log, is seen by the next answer.
TEST_F(KnownVisitorsTest, EveryCommitElsewhereIsSeenByTheNextAnswer) {
  Known();
  auto other = engine_->Connect(folder_ + "/derediz.mdb", ado::testing::kPassword);
  for (int i = 1; i <= 6; ++i) {
    if (i % 2 == 0) other->Prepare("PRAGMA wal_checkpoint(TRUNCATE)")->Step();
    other->Prepare("UPDATE PAGE_TB SET TODAY = TODAY + 1, TOTAL = TOTAL + 1")->Step();
    const std::string counts = std::to_string(3 + i) + "/" + std::to_string(10 + i);
    EXPECT_EQ(Answer("127.0.0.2"), counts) << i;
    EXPECT_EQ(Answer("127.0.0.2"), counts) << i;
  }
}

TEST_F(KnownVisitorsTest, ForgetsWhenTheRulesSaySo) {
  struct Case {
    const char* id;
    std::function<void()> change;
    std::function<void()> restore;  // back as it was: the caller stays forgotten
  };
  const Case cases[] = {
      {"another today", [this] { EXPECT_EQ(Answer("127.0.0.2", kNextDay), std::nullopt); }, [] {}},
      {"DATETEMP moved", [this] { SetPage(3, 10, kNextDay); }, [this] { SetPage(3, 10, kDay); }},
      {"a new day begun elsewhere (TOTAL - TODAY changed)", [this] { SetPage(1, 11, kDay); },
       [this] { SetPage(3, 10, kDay); }},
      {"DATETEMP empty", [this] { SetPage(3, 10, Value()); }, [this] { SetPage(3, 10, kDay); }},
      {"a purge by this process", [this] { Purge(kDay); }, [] {}},
      {"SIGHUP", [this] { known_.Forget(); }, [] {}},
      {"the file replaced at its path",
       [this] {
         const auto file = std::filesystem::path(folder_) / "derediz.mdb";
         std::filesystem::copy_file(file, file.string() + ".copy");
         std::filesystem::rename(file.string() + ".copy", file);
       },
       [] {}},
      {"its folder replaced",
       [this] {
         namespace fs = std::filesystem;
         engine_->Connect(folder_ + "/derediz.mdb", ado::testing::kPassword)
             ->Prepare("PRAGMA wal_checkpoint(TRUNCATE)")
             ->Step();
         fs::create_directory(folder_ + ".new");
         fs::copy_file(folder_ + "/derediz.mdb", folder_ + ".new/derediz.mdb");
         fs::rename(folder_, folder_ + ".old");
         fs::rename(folder_ + ".new", folder_);
       },
       [] {}},
  };
  for (const Case& c : cases) {
    known_.Forget();  // each case from the start (a replaced file stays remembered)
    Known();
    // The row goes behind its back: only what it remembers still answers.
    DeleteRowsBehindItsBack();
    ASSERT_EQ(Answer("127.0.0.2"), "3/10") << c.id;
    c.change();
    EXPECT_EQ(Answer("127.0.0.2"), std::nullopt) << c.id;
    c.restore();
    EXPECT_EQ(Answer("127.0.0.2"), std::nullopt) << c.id;
  }
}

TEST_F(KnownVisitorsTest, RemembersNothingWithoutWholeCountsOfToday) {
  struct Case {
    const char* id;
    Value today, total, datetemp;
    Date row_day;
  };
  const Case cases[] = {
      {"TOTAL empty", 3, Value(), kDay, kDay},
      {"TODAY empty", Value(), 10, kDay, kDay},
      {"TODAY 0", 0, 10, kDay, kDay},
      {"DATETEMP another day", 3, 10, kNextDay, kDay},
      {"the row of another day", 3, 10, kDay, kNextDay},
  };
  for (const Case& c : cases) {
    SetPage(c.today, c.total, c.datetemp);
    AddRow("127.0.0.2", c.row_day);
    Remember("127.0.0.2");
    EXPECT_EQ(Answer("127.0.0.2"), std::nullopt) << c.id;
    EXPECT_EQ(known_.size(), 0u) << c.id;
    DeleteRowsBehindItsBack();
  }
}

}  // namespace
}  // namespace kq::web
