// A PostgreSQL writer's last writes go to the server as its turn ends, while
// the next writer of the batch works, and count with the batch's commit;
// once the server has run them, the session that holds the counter's lock
// is idle in its transaction, where the server's idle timeout can end it.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "host/ado/ado_fixture.h"

namespace kq::ado::testing {
namespace {

class PgWritesAheadTest : public AdoFixture {
 protected:
  void SetUp() override { UsePostgres(); }

  // Whether a session of the test database waits for a row lock in an
  // UPDATE of the page row, asked until `within` has passed.
  bool AnUpdateWaitsForTheRowLock(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    do {
      if (kq::testing::QueryValue(database_->url(),
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                  "current_database() AND wait_event_type = 'Lock' AND query "
                                  "LIKE '%UPDATE \"page_tb\"%'") != "0") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // The state (pg_stat_activity) of the session holding the counter's
  // lock, once it is `wanted` or `within` has passed.
  std::string LockHoldersState(const std::string& wanted, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string state;
    do {
      state = kq::testing::QueryValue(
          database_->url(),
          "SELECT coalesce(max(a.state), 'none') FROM pg_stat_activity a JOIN pg_locks l ON "
          "l.pid = a.pid WHERE l.locktype = 'advisory' AND l.granted AND a.datname = "
          "current_database()");
      if (state == wanted) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return state;
  }
};

// A holds the write lock and changes the page row; B, waiting in line,
// gets the turn right after it and reads the row as A left it, from what
// the transaction kept: no word with the server. While B keeps its turn,
// A's update is at the server already: a session that holds the row
// (without the counter's lock, as by hand) makes it wait there. Once that
// session ends, B's commit covers both.
TEST_F(PgWritesAheadTest, AUnitsWritesReachTheServerWhenItsTurnEnds) {
  const int64_t before = CommittedTotal();
  const std::string schema = kq::testing::QueryValue(
      database_->url(), "SELECT nspname FROM pg_namespace WHERE nspname LIKE 'kq\\_%'");
  ASSERT_FALSE(schema.empty());
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(database_->url().c_str()),
                                                      &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  auto exec = [&](const std::string& sql) {
    PGresult* r = PQexec(holder.get(), sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    PQclear(r);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  };
  ASSERT_TRUE(exec("BEGIN; SELECT 1 FROM \"" + schema + "\".page_tb FOR UPDATE"));

  auto a = provider_->BeginWork(AccessMode::kWrite);
  EXPECT_EQ(AddToTotal(a, 1), before);
  std::promise<void> b_has_turn, b_go;
  int64_t b_saw = -1;
  std::string a_failure, b_failure;
  std::thread tb([&] {
    try {
      auto work = provider_->BeginWork(AccessMode::kWrite);
      b_saw = AddToTotal(work, 10);  // once A has ended its turn
      b_has_turn.set_value();
      b_go.get_future().wait();
      work->Commit();
    } catch (const Error& e) {
      b_failure = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // B waits for A by now
  std::thread ta([&] {                                         // hands the batch on to B
    try {
      a->Commit();
    } catch (const Error& e) {
      a_failure = e.what();
    }
  });
  if (b_has_turn.get_future().wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    ADD_FAILURE() << "B's turn waited for the server";
  }

  const bool waited = AnUpdateWaitsForTheRowLock(std::chrono::milliseconds(1500));
  EXPECT_TRUE(exec("COMMIT"));
  b_go.set_value();
  ta.join();
  tb.join();
  EXPECT_EQ(a_failure, "");
  EXPECT_EQ(b_failure, "");
  EXPECT_TRUE(waited) << "A's update was still held by its connection during B's turn";
  EXPECT_EQ(b_saw, before + 1);
  EXPECT_EQ(CommittedTotal(), before + 11);
}

// While B holds its turn and sends nothing, A's writes, gone ahead, have
// run: the lock holder's session waits, idle in its transaction, and not
// in the middle of a pipeline, so a writer frozen there would be ended by
// the server's idle timeout and its lock freed.
TEST_F(PgWritesAheadTest, TheLockHoldersSessionIsIdleInItsTransactionOnceWhatWentAheadRan) {
  const int64_t before = CommittedTotal();
  auto a = provider_->BeginWork(AccessMode::kWrite);
  EXPECT_EQ(AddToTotal(a, 1), before);
  std::promise<void> b_has_turn, b_go;
  std::shared_future<void> go = b_go.get_future().share();
  std::string b_failure;
  std::thread tb([&] {
    try {
      auto work = provider_->BeginWork(AccessMode::kWrite);
      AddToTotal(work, 10);  // from what the transaction kept: nothing sent
      b_has_turn.set_value();
      go.wait();
      work->Commit();
    } catch (const Error& e) {
      b_failure = e.what();
      b_has_turn.set_value();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // B waits for A by now
  std::string a_failure;
  std::thread ta([&] {
    try {
      a->Commit();
    } catch (const Error& e) {
      a_failure = e.what();
    }
  });
  ASSERT_EQ(b_has_turn.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
  const std::string state = LockHoldersState("idle in transaction", std::chrono::seconds(2));
  b_go.set_value();
  ta.join();
  tb.join();
  EXPECT_EQ(state, "idle in transaction");
  EXPECT_EQ(a_failure, "");
  EXPECT_EQ(b_failure, "");
  EXPECT_EQ(CommittedTotal(), before + 11);
}

}  // namespace
}  // namespace kq::ado::testing
