// Units of work: commit, rollback, the read-only mode's refusal to write,
// snapshots, objects closed when their workspace ends, and the write lock
// between threads, connections and processes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "ado_fixture.h"

namespace kq::ado::testing {
namespace {

class WorkspaceTest : public EnginesFixture {
 protected:
  int64_t Total(const std::shared_ptr<Workspace>& work) {
    return Open(work, "Select TODAY,TOTAL From PAGE_TB Where PAGENAME = 'default.asp'")
        ->Field("TOTAL")
        .AsInt();
  }
  void SetTotal(const std::shared_ptr<Workspace>& work, int64_t total) {
    auto rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
    rs->SetField("TOTAL", Value(total));
    rs->Update();
  }
  // An engine of the same kind as the provider's (another server process),
  // that waits at most `timeout` for the write lock.
  std::shared_ptr<Engine> Impatient(std::chrono::milliseconds timeout) const {
    if (postgres()) {
      pg::PgOptions options = std::dynamic_pointer_cast<pg::PgEngine>(active_)->options();
      options.busy_timeout = timeout;
      return std::make_shared<pg::PgEngine>(options);
    }
    sqlcipher::SqlCipherOptions options;
    options.busy_timeout = timeout;
    return std::make_shared<sqlcipher::SqlCipherEngine>(options);
  }
};

TEST_P(WorkspaceTest, CommitKeepsAndRollbackUndoesEveryChange) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  EXPECT_EQ(work->mode(), AccessMode::kWrite);
  SetTotal(work, 11);
  work->Rollback();
  EXPECT_EQ(CommittedTotal(), 0);

  work = provider_->BeginWork(AccessMode::kWrite);
  SetTotal(work, 12);
  work.reset();  // destroyed unfinished: rolled back
  EXPECT_EQ(CommittedTotal(), 0);

  work = provider_->BeginWork(AccessMode::kWrite);
  SetTotal(work, 13);
  work->Commit();
  EXPECT_EQ(CommittedTotal(), 13);
}

// A change whose row is gone (a purge of the same unit took it) fails its
// unit wherever the engine reports it (at the change, at the next read, or
// at the commit): nothing of the unit stays, and the next unit counts as
// usual.
TEST_P(WorkspaceTest, AChangeOfARowGoneFailsItsUnitAlone) {
  AddVisitors(1, Date::FromYmd(2026, 1, 1));
  int64_t total = 0;
  for (const bool read_after : {false, true}) {
    SCOPED_TRACE(read_after ? "a read after the change" : "the commit after the change");
    {
      auto work = provider_->BeginWork(AccessMode::kWrite);
      SetTotal(work, 100);
      auto visitor = Open(work, "Select * From TEMP_TB");
      auto connection = std::make_shared<Connection>(work);
      connection->Open(conn());
      Command purge(work);
      purge.ActiveConnection(connection);
      purge.CommandText = "Delete From TEMP_TB Where VDATE <> #" +
                          regional_.FormatDate(Date::FromYmd(2026, 2, 1)) + "#";
      purge.Execute();
      ExpectError(ErrorCode::kDatabase, [&] {
        visitor->SetField("IP", Value("10.1.1.1"));
        visitor->Update();
        if (read_after) Total(work);
        work->Commit();
      });
    }  // the unit ends with its objects
    EXPECT_EQ(VisitorCount(), 1);
    EXPECT_EQ(CommittedTotal(), total);

    auto work = provider_->BeginWork(AccessMode::kWrite);
    SetTotal(work, ++total);
    work->Commit();
    EXPECT_EQ(CommittedTotal(), total);
  }
}

// A database server connection lost inside a unit of work takes the unit's
// transaction with it: whatever the unit still tries fails, and nothing of
// it is written outside a transaction on a new session.
TEST_P(WorkspaceTest, AUnitWhoseServerConnectionWasLostWritesNothing) {
  if (!postgres()) GTEST_SKIP() << "a file has no server connection to lose";
  auto work = provider_->BeginWork(AccessMode::kWrite);
  SetTotal(work, 5);
  EXPECT_EQ(Total(work), 5);
  kq::testing::RunSql(database_->url(),
                      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                      "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  // From the first call that reaches the server on, every call fails (a read
  // of a page the unit read before may be answered without the server), and
  // so does the commit.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      SetTotal(work, 7);
      Total(work);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kBusy) << e.what();
    }
  }
  ExpectError(ErrorCode::kBusy, [&] { work->Commit(); });
  work.reset();
  EXPECT_EQ(CommittedTotal(), 0);
}

TEST_P(WorkspaceTest, AllConnectionsOfAWorkspaceShareOneTransaction) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  SetTotal(work, 21);
  auto connection = std::make_shared<Connection>(work);
  connection->Open(conn());
  Command command(work);
  command.ActiveConnection(connection);
  command.CommandText = "Delete From TEMP_TB";
  command.Execute();
  EXPECT_EQ(Total(work), 21);  // a new logical connection sees the pending write
  work->Rollback();
  EXPECT_EQ(CommittedTotal(), 0);
}

TEST_P(WorkspaceTest, AReadWorkspaceRefusesEveryWrite) {
  AddVisitors(1, Date::FromYmd(2026, 1, 1));
  auto work = provider_->BeginWork(AccessMode::kRead);
  auto page = Open(work, "Select * From PAGE_TB");
  page->SetField("TOTAL", Value(5));  // pending only: allowed
  ExpectError(ErrorCode::kNeedWriteLock, [&] { page->Update(); });

  auto visitors = Open(work, "Select * From TEMP_TB Where IP = 'none'");
  visitors->AddNew();
  visitors->SetField("IP", Value("none"));
  ExpectError(ErrorCode::kNeedWriteLock, [&] { visitors->Update(); });

  auto connection = std::make_shared<Connection>(work);
  connection->Open(conn());
  Command command(work);
  command.ActiveConnection(connection);
  command.CommandText = "Delete From TEMP_TB";
  ExpectError(ErrorCode::kNeedWriteLock, [&] { command.Execute(); });
  work->Rollback();
  EXPECT_EQ(VisitorCount(), 1);
  EXPECT_EQ(CommittedTotal(), 0);
}

TEST_P(WorkspaceTest, AReadWorkspaceSeesOneSnapshot) {
  auto reader = provider_->BeginWork(AccessMode::kRead);
  EXPECT_EQ(Total(reader), 0);
  auto writer = provider_->BeginWork(AccessMode::kWrite);
  SetTotal(writer, 31);
  writer->Commit();
  EXPECT_EQ(Total(reader), 0);
  reader->Commit();
  EXPECT_EQ(CommittedTotal(), 31);
}

TEST_P(WorkspaceTest, ObjectsCloseWhenTheirWorkspaceEnds) {
  auto work = provider_->BeginWork(AccessMode::kWrite);
  auto kept = Open(work, "Select * From PAGE_TB");  // as a session would keep it
  auto connection = std::make_shared<Connection>(work);
  connection->Open(conn());
  work->Commit();
  EXPECT_FALSE(kept->IsOpen());
  EXPECT_FALSE(connection->IsOpen());
  ExpectError(ErrorCode::kClosed, [&] { kept->Field("TOTAL"); });
  ExpectError(ErrorCode::kClosed, [&] { kept->MoveNext(); });
  ExpectError(ErrorCode::kClosed, [&] { kept->Open("Select * From PAGE_TB", conn()); });
  ExpectError(ErrorCode::kClosed, [&] { connection->Open(conn()); });
  kept->Close();  // closing again is harmless
  work.reset();
  kept.reset();  // the last reference goes after the workspace's owner let go
}

TEST_P(WorkspaceTest, ASetReleasedOnAnotherThreadIsSafe) {
  AddVisitors(50, Date::FromYmd(2026, 1, 1));
  auto work = provider_->BeginWork(AccessMode::kRead);
  auto lazy = Open(work, "Select * From TEMP_TB");
  std::thread([set = std::move(lazy)]() mutable { set.reset(); }).join();
  EXPECT_EQ(Open(work, "Select * From TEMP_TB")->Field("IP"), Value("10.0.0.1"));
  work->Commit();
}

TEST_P(WorkspaceTest, WritersOnTwoThreadsTakeTurns) {
  constexpr int kRounds = 20;
  auto writer = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto work = provider_->BeginWork(AccessMode::kWrite);
      auto rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
      const Value total = rs->Field("TOTAL");
      std::this_thread::yield();
      rs->SetField("TOTAL", AddOne(total));
      rs->Update();
      rs->Close();
      work->Commit();
    }
  };
  std::thread a(writer), b(writer);
  a.join();
  b.join();
  EXPECT_EQ(CommittedTotal(), 2 * kRounds);  // no update lost
}

// Writers waiting for their turn have their callers' rows read ahead by the
// writers before them in the same transaction. A holds the turn while two
// writers of one address and one of another wait; each of them inserts its
// address when it finds no row for it. The first of the two that counts
// the same address changes what the other read ahead: it counts once.
TEST_P(WorkspaceTest, WritersWhoseRowsWereReadAheadSeeTheWritesBeforeThem) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string same = "10.1.0." + std::to_string(round);
    const std::string other = "10.2.0." + std::to_string(round);
    auto a = provider_->BeginWork(AccessMode::kWrite);
    Total(a);  // A holds the turn
    std::atomic<int> counted{0};
    auto writer = [&](const std::string& address) {
      const std::string text = "Select * From TEMP_TB Where IP = '" + address + "'";
      auto work = provider_->BeginWork(AccessMode::kWrite);
      work->SetReadAhead(conn(), {text});
      auto rs = Open(work, text);  // waits for the turn
      if (rs->AbsolutePosition() == -1) {
        rs->AddNew();
        rs->SetField("IP", Value(address));
        rs->SetField("VDATE", Value(Date::FromYmd(2026, 12, 24)));
        rs->Update();
        ++counted;
      }
      rs->Close();
      work->Commit();
    };
    std::vector<std::thread> writers;
    for (const std::string* address : {&same, &other, &same}) {
      writers.emplace_back(writer, *address);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // they wait by now
    a->Commit();
    for (auto& w : writers) w.join();
    EXPECT_EQ(counted.load(), 2);
    for (const std::string* address : {&same, &other}) {
      auto work = provider_->BeginWork(AccessMode::kRead);
      auto rs = Open(work, "Select Count(*) AS RECNUM From TEMP_TB Where IP = '" + *address + "'");
      EXPECT_EQ(rs->Field("RECNUM").AsInt(), 1) << *address;
      work->Commit();
    }
  }
}

// B waits for A's turn and takes it on in the same transaction: B undone
// (rolled back, or failing at the server) undoes B alone, never A.
TEST_P(WorkspaceTest, AUnitUndoneAfterTheTurnBeforeKeepsThatTurnsWork) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "B fails" : "B rolls back");
    for (int round = 0; round < 5; ++round) {
      const int64_t before = CommittedTotal();
      auto a = provider_->BeginWork(AccessMode::kWrite);
      SetTotal(a, before + 1);
      std::thread b([&] {
        auto work = provider_->BeginWork(AccessMode::kWrite);  // waits for A's turn
        SetTotal(work, before + 100);
        if (!fail) {
          work->Rollback();
          return;
        }
        // Not UTF-8: a database server refuses the text (a file keeps it,
        // and then B rolls back instead).
        auto rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
        if (!postgres()) {
          work->Rollback();
          return;
        }
        EXPECT_THROW(
            {
              rs->SetField("THEMONTH", Value("\xff\xfe"));
              rs->Update();
              work->Commit();
            },
            Error);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // B is waiting by now
      a->Commit();
      b.join();
      EXPECT_EQ(CommittedTotal(), before + 1);
    }
  }
}

// A, B and C take their turns in one transaction: B changes the page row,
// then rolls back, and C, next in line, reads the row as A left it.
TEST_P(WorkspaceTest, TheUnitAfterOneRolledBackReadsWhatWasBefore) {
  const int64_t before = CommittedTotal();
  auto a = provider_->BeginWork(AccessMode::kWrite);
  SetTotal(a, before + 1);
  std::promise<void> a_go, b_has_turn, b_go;
  std::thread ta([&] {
    a_go.get_future().wait();
    a->Commit();
  });
  std::thread tb([&] {
    auto work = provider_->BeginWork(AccessMode::kWrite);
    SetTotal(work, before + 100);  // once A has ended its turn
    b_has_turn.set_value();
    b_go.get_future().wait();
    work->Rollback();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // B waits for A by now
  a_go.set_value();
  b_has_turn.get_future().wait();
  int64_t seen = -1;
  std::thread tc([&] {
    auto work = provider_->BeginWork(AccessMode::kWrite);
    // The page row as B read and changed it, before B rolled back.
    seen = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'")  // once B has ended
               ->Field("TOTAL")
               .AsInt();
    SetTotal(work, seen + 1);
    work->Commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // C waits for B by now
  b_go.set_value();
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(seen, before + 1);
  EXPECT_EQ(CommittedTotal(), before + 2);
}

// A database server may get a unit's last writes only with what the next
// unit sends first. When it refuses one of them then, the unit fails with
// the refusal and nothing of it stays. The next unit fails as busy when it
// had begun (it may have read the refused write), and nothing of it stays
// either; when the refusal came with its savepoint, it begins after it and
// counts. The unit after those counts.
TEST_P(WorkspaceTest, AWriteRefusedAfterItsUnitsTurnUndoesItAndTheUnitAfterIt) {
  if (!postgres()) GTEST_SKIP() << "a file engine writes at once";
  // Rounds with C waiting for B for longer and shorter times: C's turn may
  // begin with a round trip of its own, or with its first statement.
  int c_undone = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t before = CommittedTotal();
    auto b = provider_->BeginWork(AccessMode::kWrite);
    auto rs = Open(b, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
    Total(b);  // a round trip just before the write
    rs->SetField("TOTAL", Value(before + 5));
    rs->SetField("THEMONTH", Value("\xff\xfe"));  // not UTF-8: the server refuses it
    rs->Update();
    rs->Close();
    std::optional<ErrorCode> b_failure, c_failure;
    std::thread tc([&] {
      try {
        auto work = provider_->BeginWork(AccessMode::kWrite);
        SetTotal(work, before + 1000);  // once B has ended its turn
        work->Commit();
      } catch (const Error& e) {
        c_failure = e.code();
      }
    });
    // C waits for B by now (spinning, in the short waits).
    std::this_thread::sleep_for(std::chrono::microseconds(round % 2 ? 50'000 : 100));
    try {
      b->Commit();
    } catch (const Error& e) {
      b_failure = e.code();
    }
    tc.join();
    EXPECT_EQ(b_failure, ErrorCode::kDatabase);
    if (c_failure) {
      ++c_undone;
      EXPECT_EQ(c_failure, ErrorCode::kBusy);
      EXPECT_EQ(CommittedTotal(), before);
    } else {
      EXPECT_EQ(CommittedTotal(), before + 1000);
    }

    auto d = provider_->BeginWork(AccessMode::kWrite);
    SetTotal(d, before + 2000);
    d->Commit();
    EXPECT_EQ(CommittedTotal(), before + 2000);
  }
  RecordProperty("c_undone", c_undone);
}

// What a writer read again and again in one transaction is read anew, with
// the lock, by the next: it sees what another process committed between.
TEST_P(WorkspaceTest, TheNextWriterSeesWhatAnotherProcessCommittedBetween) {
  Provider other(regional_, Impatient(std::chrono::seconds(5)));
  for (int round = 1; round <= 3; ++round) {
    auto work = provider_->BeginWork(AccessMode::kWrite);
    EXPECT_EQ(Total(work), Total(work));
    SetTotal(work, round);
    EXPECT_EQ(Total(work), round);
    work->Commit();

    auto elsewhere = other.BeginWork(AccessMode::kWrite);
    auto rs = std::make_shared<Recordset>(elsewhere);
    rs->LockType = adLockOptimistic;
    rs->Open("Select * From PAGE_TB Where PAGENAME = 'default.asp'", conn());
    rs->SetField("TOTAL", Value(int64_t{100} * round));
    rs->Update();
    rs->Close();
    elsewhere->Commit();

    auto next = provider_->BeginWork(AccessMode::kWrite);
    EXPECT_EQ(Total(next), 100 * round);
    next->Commit();
  }
}

TEST_P(WorkspaceTest, AWriteLockHeldPastTheBusyTimeoutIsBusy) {
  auto holder = provider_->BeginWork(AccessMode::kWrite);
  SetTotal(holder, 41);

  Provider other(regional_, Impatient(std::chrono::milliseconds(100)));
  auto waiting = other.BeginWork(AccessMode::kWrite);
  Recordset rs(waiting);
  ExpectError(ErrorCode::kBusy, [&] { rs.Open("Select * From PAGE_TB", conn()); });
  EXPECT_FALSE(rs.IsOpen());

  auto reading = other.BeginWork(AccessMode::kRead);  // readers are never kept waiting
  EXPECT_EQ(Total(reading), 0);
  holder->Commit();
  auto later = other.BeginWork(AccessMode::kWrite);
  EXPECT_EQ(Total(later), 41);
  later->Commit();
}

// A second process (Debian's sqlcipher tool) holds the write lock: for the
// database files only.
class ToolWorkspaceTest : public WorkspaceTest {};

TEST_P(ToolWorkspaceTest, AnotherProcessHoldingTheWriteLockIsBusy) {
  if (std::system("command -v sqlcipher >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the sqlcipher tool is not installed";
  }
  const std::string command = "sqlcipher '" + file().string() + "' >/dev/null 2>&1";
  FILE* tool = ::popen(command.c_str(), "w");
  ASSERT_NE(tool, nullptr);
  std::fputs(("PRAGMA key = '" + std::string(kPassword) + "';\n").c_str(), tool);
  // The tool waits for a moment the test's own attempt holds the lock: a
  // BEGIN refused at once would leave the update to commit on its own.
  std::fputs(".timeout 10000\nBEGIN IMMEDIATE;\nUPDATE PAGE_TB SET TOTAL = 99;\n", tool);
  std::fflush(tool);

  sqlcipher::SqlCipherOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(50);
  Provider other(regional_, std::make_shared<sqlcipher::SqlCipherEngine>(impatient));
  bool busy = false;
  for (int attempt = 0; attempt < 200 && !busy; ++attempt) {  // until the tool has the lock
    auto work = other.BeginWork(AccessMode::kWrite);
    try {
      Total(work);
      work->Rollback();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } catch (const Error& e) {
      ASSERT_EQ(e.code(), ErrorCode::kBusy) << e.what();
      busy = true;
    }
  }
  EXPECT_TRUE(busy);
  std::fputs("ROLLBACK;\n", tool);
  ::pclose(tool);
  EXPECT_EQ(CommittedTotal(), 0);
}

KQ_ADO_ON_EVERY_ENGINE(WorkspaceTest);
INSTANTIATE_TEST_SUITE_P(Engines, ToolWorkspaceTest, ::testing::Values(EngineKind::kFile),
                         EngineName);

}  // namespace
}  // namespace kq::ado::testing
