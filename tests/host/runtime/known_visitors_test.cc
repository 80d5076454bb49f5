#include "host/runtime/known_visitors.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/ado/ado.h"
#include "host/ado/ado_fixture.h"
#include "host/core/error.h"
#include "host/pg/pg_engine.h"
#include "host/runtime/host_ops.h"
#include "host/site/site_fixture.h"
#include "host/text/charset.h"
#include "support/forwarding_engine.h"
#include "support/pg_support.h"
#include "support/temp_site.h"

namespace kq::web {
namespace {

const Date kDay = Date::FromYmd(2026, 3, 5);
const Date kNextDay = Date::FromYmd(2026, 3, 6);

// A form as a counter fills it: the page row TODAY, TOTAL, DATETEMP,
// answered as "TODAY/TOTAL" while TOTAL - TODAY and the day stay.
KnownVisitorForm CountingForm() {
  KnownVisitorForm form;
  form.connection_text = [](std::string_view folder) {
    return ado::testing::ConnectionTextFor(folder);
  };
  form.page_read = "Select TODAY,TOTAL,DATETEMP From PAGE_TB Where PAGENAME = 'default.asp'";
  form.reply = [](const RegionalSettings& regional, const KnownVisitorForm::Row& page,
                  const AnswerForm& /*asked*/) {
    return regional.Text(page.at(0)) + "/" + regional.Text(page.at(1));
  };
  form.visitor_days_read = "Select VDATE From TEMP_TB Where IP = ''";
  const auto is_day = [](const Value& v, Date day) {
    return v.kind() == Value::Kind::kDate && v.AsDate() == day;
  };
  const auto whole = [](const KnownVisitorForm::Row& page) {
    return page.at(0).kind() == Value::Kind::kInt && page.at(1).kind() == Value::Kind::kInt;
  };
  form.counted_on = [is_day](const KnownVisitorForm::Row& visitor, Date day) {
    return is_day(visitor.at(0), day);
  };
  form.remembered_under = [=](const KnownVisitorForm::Row& page,
                              Date day) -> std::optional<int64_t> {
    if (!is_day(page.at(2), day) || !whole(page) || page[0].AsInt() < 1) return std::nullopt;
    return page[1].AsInt() - page[0].AsInt();
  };
  form.still_answers = [=](const KnownVisitorForm::Row& page, Date day, int64_t stamp) {
    return is_day(page.at(2), day) && whole(page) && page[1].AsInt() - page[0].AsInt() == stamp;
  };
  form.session_key = "RST";
  return form;
}

// Remembers `client` as the host does once a unit of work that ran Start
// for it has committed: from what that unit left of the page row and the
// caller's rows, which it read as the visit check does.
void RememberAfterUnit(ado::Provider& provider, KnownVisitors& known, const KnownVisitorForm& form,
                       const std::string& folder, const std::string& client, Date today) {
  auto work = provider.BeginWork(ado::AccessMode::kWrite);
  std::optional<KnownVisitors::UnitRows> left;
  {
    const auto entered = work->Enter("test");
    left = KnownVisitors::Watch(form, folder, client, *work);
  }
  ASSERT_TRUE(left.has_value());
  for (const std::string& sql :
       {std::string("Select * From PAGE_TB Where PAGENAME = 'default.asp'"),
        "Select * From TEMP_TB Where IP = '" + client + "'"}) {
    ado::Recordset rs(work);
    rs.Open(sql, form.connection_text(folder));
    rs.Close();
  }
  work->Commit();
  known.Remember(form, *left, client, today);
}

class KnownVisitorsTest : public ::testing::Test, public testing::SiteFixture {
 protected:
  KnownVisitorsTest() : known_(provider_, regional_) { folder_ = (root() / "KQ_Counter").string(); }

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
    RememberAfterUnit(provider_, known_, form_, folder_, client, today);
  }

  // A caller counted today, remembered: TODAY 3, TOTAL 10.
  void Known(const std::string& client = "127.0.0.2") {
    SetPage(3, 10, kDay);
    AddRow(client, kDay);
    Remember(client);
    ASSERT_EQ(known_.size(), 1u);
    ASSERT_EQ(Answer(client), "3/10");
  }

  KnownVisitorForm form_ = CountingForm();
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

// The reply made from the kept row is kept with it for the form, query and
// character set it was made for: more of them than are kept, each asked
// twice, and a count elsewhere seen in every one.
TEST_F(KnownVisitorsTest, AKeptReplyIsTheOneItsFormQueryAndCharacterSetAskFor) {
  form_.reply = [](const RegionalSettings& regional, const KnownVisitorForm::Row& page,
                   const AnswerForm& asked) {
    return regional.Text(page.at(0)) + "/" + regional.Text(page.at(1)) + " " + asked.name + "?" +
           asked.query + " 今日";
  };
  SetPage(3, 10, kDay);
  AddRow("127.0.0.2", kDay);
  Remember("127.0.0.2");
  struct Asked {
    AnswerForm form;
    Charset charset;
  };
  std::vector<Asked> asked;
  for (const char* name : {"", "json", "svg"}) {
    for (const char* query : {"", "today_label=a", "today_label=b"}) {
      for (const Charset charset : {Charset::kUtf8, Charset::kGb2312}) {
        asked.push_back({AnswerForm{name, query}, charset});
      }
    }
  }
  const auto check = [&](const std::string& counts) {
    for (int round = 0; round < 2; ++round) {
      for (const Asked& a : asked) {
        std::string expected;
        AppendEncoded(a.charset, counts + " " + a.form.name + "?" + a.form.query + " 今日",
                      expected);
        for (int twice = 0; twice < 2; ++twice) {
          RequestSession session(store_, {}, {});
          EXPECT_EQ(known_.Answer(form_, folder_, "127.0.0.2", kDay, session, a.form, a.charset),
                    expected)
              << a.form.name << "?" << a.form.query << " " << CharsetName(a.charset);
        }
      }
    }
  };
  check("3/10");
  auto other = engine_->Connect(folder_ + "/derediz.mdb", ado::testing::kPassword);
  other->Prepare("UPDATE PAGE_TB SET TODAY = TODAY + 1, TOTAL = TOTAL + 1")->Step();
  check("4/11");
}

// The form's texts are parsed once and kept, but a form whose texts differ
// from those parsed is parsed anew.
TEST_F(KnownVisitorsTest, AWatchFollowsTheFormsTextsAsTheyAre) {
  KnownVisitorForm form = CountingForm();
  const auto watch = [&] {
    auto work = provider_.BeginWork(ado::AccessMode::kWrite);
    std::optional<KnownVisitors::UnitRows> left;
    {
      const auto entered = work->Enter("test");
      left = KnownVisitors::Watch(form, folder_, "127.0.0.2", *work);
    }
    work->Rollback();
    return left.has_value();
  };
  EXPECT_TRUE(watch());
  EXPECT_TRUE(watch());
  form.page_read = "Select * From PAGE_TB Where PAGENAME = 'default.asp'";  // no fields named
  EXPECT_FALSE(watch());
  form.page_read = CountingForm().page_read;
  form.visitor_days_read = "Select VDATE From TEMP_TB Where IP <> ''";  // not one value's rows
  EXPECT_FALSE(watch());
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

// The page-row reads of the answers (the SELECT of PAGE_TB by PAGENAME), made
// slow after their snapshot, so the reads of concurrent requests overlap and
// commits land while one is under way, or made to fail.
class PageReads : public kq::testing::ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  std::atomic<int> delay_ms{0};
  std::atomic<bool> fail{false};

 protected:
  std::unique_ptr<ado::EngineConnection> Wrap(
      std::unique_ptr<ado::EngineConnection> connection) override {
    return std::make_unique<Connection>(std::move(connection), *this);
  }

 private:
  class Statement : public kq::testing::ForwardingStatement {
   public:
    Statement(std::unique_ptr<ado::EngineStatement> inner, PageReads& reads)
        : ForwardingStatement(std::move(inner)), reads_(reads) {}
    bool Step() override {
      if (reads_.fail) throw Error(ErrorCode::kDatabase, "test", "the page row read failed");
      const bool row = ForwardingStatement::Step();
      std::this_thread::sleep_for(std::chrono::milliseconds(reads_.delay_ms.load()));
      return row;
    }

   private:
    PageReads& reads_;
  };
  class Connection : public kq::testing::ForwardingConnection {
   public:
    Connection(std::unique_ptr<ado::EngineConnection> inner, PageReads& reads)
        : ForwardingConnection(std::move(inner)), reads_(reads) {}
    std::unique_ptr<ado::EngineStatement> Prepare(const ado::EngineSql& sql) override {
      std::string lower;
      for (char c : sql.sql)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto statement = ForwardingConnection::Prepare(sql);
      if (lower.rfind("select", 0) != 0 || lower.find("page_tb") == std::string::npos ||
          lower.find("pagename") == std::string::npos) {
        return statement;
      }
      return std::make_unique<Statement>(std::move(statement), reads_);
    }

   private:
    PageReads& reads_;
  };
};

// Answers of many requests at once, on each engine (a database server has no
// commit mark: every answer reads the page row), with another connection
// committing as another process would.
class ConcurrentAnswersTest : public ado::testing::EnginesFixture {
 protected:
  void SetUp() override {
    EnginesFixture::SetUp();
    if (IsSkipped()) return;
    Wrap();
  }
  void Wrap() {
    reads_ = std::make_shared<PageReads>(active_);
    provider_ = std::make_unique<ado::Provider>(regional_, reads_);
    known_ = std::make_unique<KnownVisitors>(*provider_, regional_);
  }

  void Change(const std::string& text, const std::function<void(ado::Recordset&)>& change) {
    auto work = provider_->BeginWork(ado::AccessMode::kWrite);
    auto rs = Open(work, text);
    change(*rs);
    rs->Close();
    work->Commit();
  }
  // The caller 127.0.0.2 counted today and remembered: TODAY 3, TOTAL 10.
  void Known() {
    Change("Select * From PAGE_TB", [](ado::Recordset& rs) {
      rs["TODAY"] = 3;
      rs["TOTAL"] = 10;
      rs["DATETEMP"] = kDay;
      rs.Update();
    });
    Change("Select * From TEMP_TB", [](ado::Recordset& rs) {
      rs.AddNew();
      rs["IP"] = "127.0.0.2";
      rs["VDATE"] = kDay;
      rs["VTIME"] = TimeOfDay::FromHms(10, 0, 0);
      rs.Update();
    });
    RememberAfterUnit(*provider_, *known_, form_, folder_.string(), "127.0.0.2", kDay);
    ASSERT_EQ(known_->size(), 1u);
    ASSERT_EQ(Answer(), "3/10");
  }
  std::optional<std::string> Answer() {
    RequestSession session(store_, {}, {});
    return known_->Answer(form_, folder_.string(), "127.0.0.2", kDay, session);
  }
  // TODAY of an answer "TODAY/TOTAL", or -1.
  static long TodayOf(const std::optional<std::string>& answer) {
    return answer ? std::stol(*answer) : -1;
  }
  // Answer on `threads` threads at once; their answers.
  std::vector<std::optional<std::string>> AtOnce(int threads) {
    std::vector<std::optional<std::string>> answers(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        ++ready;
        while (ready < threads) std::this_thread::yield();
        answers[t] = Answer();
      });
    }
    for (auto& t : running) t.join();
    return answers;
  }

  std::shared_ptr<PageReads> reads_;
  KnownVisitorForm form_ = CountingForm();
  SessionStore store_{{100, std::chrono::minutes(20)}};
  std::unique_ptr<KnownVisitors> known_;
};
KQ_ADO_ON_EVERY_ENGINE(ConcurrentAnswersTest);

// A request never answers from a read older than a commit made before it
// arrived, however many requests read at once and however long their reads
// take.
TEST_P(ConcurrentAnswersTest, EveryCommitBeforeARequestIsSeenByIt) {
  Known();
  reads_->delay_ms = 3;
  constexpr int kCommits = 40;
  std::atomic<int> committed{0};  // commits done, each adding 1 to TODAY and TOTAL
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, answered{0}, unanswered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      while (!done) {
        // Arrivals spread over the time a read takes.
        std::this_thread::sleep_for(std::chrono::microseconds(300 * t));
        const int before = committed;
        const long today = TodayOf(Answer());
        if (today < 0) {
          ++unanswered;
        } else {
          ++answered;
          if (today < 3 + before) ++stale;
        }
      }
    });
  }
  auto other = active_->Connect(file().string(), ado::testing::kPassword);
  auto update = other->Prepare("UPDATE PAGE_TB SET TODAY = TODAY + 1, TOTAL = TOTAL + 1");
  for (int i = 1; i <= kCommits; ++i) {
    update->Step();
    update->Reset();
    committed = i;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0) << "of " << answered << " answers";
  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(answered, kCommits);
  EXPECT_EQ(Answer(), std::to_string(3 + kCommits) + "/" + std::to_string(10 + kCommits));
}

// Reads that fail, of many requests at once, fail those requests (the
// handlers then run) and forget nothing: the next reads serve them again.
TEST_P(ConcurrentAnswersTest, AFailedReadFailsEveryRequestOnItAndTheNextOneServes) {
  Known();
  // A commit elsewhere: the next answers read the row (also on a file).
  active_->Connect(file().string(), ado::testing::kPassword)
      ->Prepare("UPDATE PAGE_TB SET TODAY = TODAY + 1, TOTAL = TOTAL + 1")
      ->Step();
  reads_->delay_ms = 50;
  reads_->fail = true;
  for (const auto& answer : AtOnce(8)) EXPECT_EQ(answer, std::nullopt);
  reads_->fail = false;
  for (const auto& answer : AtOnce(8)) EXPECT_EQ(answer, "4/11");
  EXPECT_EQ(known_->size(), 1u);
}

// The database server stopped under many requests: every request is
// answered (the handlers' way: nullopt) and none waits for good; once the
// server is back, the answers are too.
TEST_P(ConcurrentAnswersTest, NoRequestHangsWhileTheDatabaseServerIsDown) {
  if (!postgres()) GTEST_SKIP() << "only a database server goes away";
  kq::testing::PgCluster cluster;
  if (!cluster.ok()) GTEST_SKIP() << "PostgreSQL is not installed (scripts/pg-cluster.sh)";
  pg::PgOptions options;
  options.url = cluster.url();
  options.busy_timeout = std::chrono::milliseconds(1000);
  options.site_root = std::filesystem::canonical(dir_.path()).string();
  active_ = std::make_shared<pg::PgEngine>(options);
  ado::testing::CreateCounterDatabase(*active_, file());
  Wrap();
  Known();

  constexpr int kThreads = 8;
  std::atomic<bool> down{false}, stop{false};
  std::array<std::atomic<int>, kThreads> answered_down{};
  std::atomic<int> answered_up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        const bool was_down = down;
        const auto answer = Answer();
        if (was_down) ++answered_down[t];
        if (!was_down && answer == "3/10") ++answered_up;
      }
    });
  }
  const auto wait_until = [](const std::function<bool()>& done) {
    return kq::testing::Eventually(done, std::chrono::seconds(60));
  };
  EXPECT_TRUE(wait_until([&] { return answered_up >= 100; }));
  cluster.Stop();
  down = true;
  // Each thread goes on getting answers while the server is down.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& n : answered_down) {
      if (n < 5) return false;
    }
    return true;
  }));
  cluster.Start();
  down = false;
  answered_up = 0;
  EXPECT_TRUE(wait_until([&] { return answered_up >= 100; })) << "the answers did not come back";
  stop = true;
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kq::web
