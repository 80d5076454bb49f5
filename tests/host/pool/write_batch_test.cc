// Group commit: writers of one file take turns, see the work of those before
// them, share commits, and each is acknowledged only once its work is
// durable; a unit that rolls back undoes only its own work, and a failed
// commit fails every unit of its batch with nothing of it kept.
#include "host/pool/write_batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "host/ado/ado_fixture.h"
#include "host/pool/connection_pool.h"
#include "support/failing_engine.h"
#include "support/forwarding_engine.h"

namespace kq::ado::testing {
namespace {

// The engine as it is, except that it counts commits and fails them on demand.
struct CommitSwitch {
  std::atomic<int> commits{0};
  std::atomic<bool> fail{false};
};

class SwitchedConnection final : public kq::testing::ForwardingConnection {
 public:
  SwitchedConnection(std::unique_ptr<EngineConnection> inner, std::shared_ptr<CommitSwitch> s)
      : ForwardingConnection(std::move(inner)), switch_(std::move(s)) {}
  void Commit() override {
    ++switch_->commits;
    if (switch_->fail) throw Error(ErrorCode::kDatabase, "database", "disk I/O error");
    ForwardingConnection::Commit();
  }

 private:
  std::shared_ptr<CommitSwitch> switch_;
};

class SwitchedEngine final : public kq::testing::ForwardingEngine {
 public:
  SwitchedEngine(std::shared_ptr<Engine> inner, std::shared_ptr<CommitSwitch> s)
      : ForwardingEngine(std::move(inner)), switch_(std::move(s)) {}

 private:
  std::unique_ptr<EngineConnection> Wrap(std::unique_ptr<EngineConnection> connection) override {
    return std::make_unique<SwitchedConnection>(std::move(connection), switch_);
  }

  std::shared_ptr<CommitSwitch> switch_;
};

class WriteBatchTest : public AdoFixture {
 protected:
  WriteBatchTest() {
    provider_ =
        std::make_unique<Provider>(regional_, std::make_shared<SwitchedEngine>(engine_, switch_));
  }

  std::shared_ptr<Recordset> PageRow(const std::shared_ptr<Workspace>& work) {
    return Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
  }
  // TOTAL + 1, in the workspace; gives the TOTAL it read.
  int64_t CountOne(const std::shared_ptr<Workspace>& work) {
    auto rs = PageRow(work);
    const int64_t total = rs->Field("TOTAL").AsInt();
    rs->SetField("TOTAL", Value(total + 1));
    rs->Update();
    rs->Close();
    return total;
  }
  int64_t CommittedTotal() {
    auto work = provider_->BeginWork(AccessMode::kRead);
    const int64_t total = PageRow(work)->Field("TOTAL").AsInt();
    work->Commit();
    return total;
  }

  std::shared_ptr<CommitSwitch> switch_ = std::make_shared<CommitSwitch>();
};

TEST_F(WriteBatchTest, ConcurrentWritersLoseNothingAndRollbacksStayTheirOwn) {
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto work = provider_->BeginWork(AccessMode::kWrite);
        CountOne(work);
        if ((t + round) % 3 == 0) {
          work->Rollback();
        } else {
          work->Commit();
          ++committed;  // acknowledged: it must be durable by now
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CommittedTotal(), committed.load());
  EXPECT_LE(switch_->commits.load(), committed.load());
}

// A holds the turn while B waits for it: A's commit hands the transaction on,
// B sees A's work, and one commit makes both durable (or fails both).
TEST_F(WriteBatchTest, AWaitingWriterSharesTheCommitAndItsFailure) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing commit" : "commit");
    const int64_t before = CommittedTotal();
    switch_->commits = 0;
    switch_->fail = fail;
    auto a = provider_->BeginWork(AccessMode::kWrite);
    EXPECT_EQ(CountOne(a), before);
    int64_t b_saw = -1;
    bool b_failed = false;
    std::thread b([&] {
      auto work = provider_->BeginWork(AccessMode::kWrite);
      b_saw = CountOne(work);  // waits for A's turn to end
      try {
        work->Commit();
      } catch (const Error&) {
        b_failed = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B is waiting by now
    bool a_failed = false;
    try {
      a->Commit();
    } catch (const Error& e) {
      a_failed = true;
      EXPECT_STREQ(e.what(), "disk I/O error");
    }
    b.join();
    EXPECT_EQ(b_saw, before + 1);
    EXPECT_EQ(a_failed, fail);
    EXPECT_EQ(b_failed, fail);
    EXPECT_EQ(switch_->commits.load(), 1);
    switch_->fail = false;
    EXPECT_EQ(CommittedTotal(), fail ? before : before + 2);
  }
}

// A unit keeps the turn past the busy timeout: every writer waiting for it
// gives up with kBusy in about that time (the one that spins for the turn as
// well as those that sleep), changing nothing; the turn's holder is not
// disturbed and the next writer sees its work.
TEST_F(WriteBatchTest, WritersWaitingForATurnHeldTooLongAreBusy) {
  sqlcipher::SqlCipherOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(200);
  Provider provider(regional_,
                    std::make_shared<SwitchedEngine>(
                        std::make_shared<sqlcipher::SqlCipherEngine>(impatient), switch_));
  const int64_t before = CommittedTotal();
  auto holder = provider.BeginWork(AccessMode::kWrite);
  CountOne(holder);

  constexpr int kWaiters = 4;
  std::atomic<int> busy{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      auto work = provider.BeginWork(AccessMode::kWrite);
      try {
        CountOne(work);
        work->Commit();
      } catch (const Error& e) {
        if (e.code() == ErrorCode::kBusy) ++busy;
      }
    });
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(busy.load(), kWaiters);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  holder->Commit();
  auto later = provider.BeginWork(AccessMode::kWrite);
  EXPECT_EQ(CountOne(later), before + 1);
  later->Commit();
  EXPECT_EQ(CommittedTotal(), before + 2);
}

// Runs `f` on a thread of its own and waits for it at most `limit`; true
// when it returned. A call still blocked then can never be joined, and what
// it holds (the provider, the pool) can never be destroyed: the test
// process ends at once, failed, rather than hang.
bool ReturnsWithin(std::chrono::seconds limit, const char* what, std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  if (returned.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << what << " still waits after " << limit.count() << " s";
  std::fflush(stdout);
  std::_Exit(1);
}

// The engine's calls fail on demand (tests/support/failing_engine.h), here
// with an exception that is not a kq::Error. A and B share one batch: A
// handed the transaction on to B and waits for B's commit, which throws.
// A is told that its work is not known durable, B meets the failure, nothing
// of the batch stays, and the next writer takes its turn at once.
TEST_F(WriteBatchTest, UnitsWaitingForACommitThatThrowsAreToldAndTheTurnIsFree) {
  auto failing = std::make_shared<kq::testing::FailingEngine>(engine_);
  Provider provider(regional_, failing);
  const auto total = [&] {
    auto work = provider.BeginWork(AccessMode::kRead);
    const int64_t value = PageRow(work)->Field("TOTAL").AsInt();
    work->Commit();
    return value;
  };
  const auto count_one = [&](const std::shared_ptr<Workspace>& work) {
    auto rs = Open(work, "Select * From PAGE_TB Where PAGENAME = 'default.asp'");
    rs->SetField("TOTAL", Value(rs->Field("TOTAL").AsInt() + 1));
    rs->Update();
    rs->Close();
  };
  const int64_t before = total();
  auto a = provider.BeginWork(AccessMode::kWrite);
  count_one(a);

  std::promise<void> b_counted, armed;
  std::shared_future<void> go = armed.get_future().share();
  std::atomic<bool> b_failed{false};
  std::thread b([&] {
    auto work = provider.BeginWork(AccessMode::kWrite);
    count_one(work);  // in A's transaction, once A handed it on
    b_counted.set_value();
    go.wait();
    try {
      work->Commit();  // its commit throws
    } catch (const Error&) {
      b_failed = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B waits for the turn by now
  std::atomic<bool> a_failed{false};
  std::thread a_commit([&] {
    try {
      a->Commit();  // hands the transaction on to B and waits for its commit
    } catch (const Error& e) {
      a_failed = e.code() == ErrorCode::kDatabase;
    }
  });
  b_counted.get_future().wait();
  failing->ThrowOutOfMemory(true);
  failing->FailAt(2);  // B's ReleaseSavepoint, then its Commit
  armed.set_value();
  b.join();
  EXPECT_TRUE(b_failed.load());
  EXPECT_EQ(failing->first_failed(), "Commit");
  ASSERT_TRUE(ReturnsWithin(std::chrono::seconds(20), "A, waiting for the commit of its batch,",
                            [&] { a_commit.join(); }));
  EXPECT_TRUE(a_failed.load());

  failing->Disarm();
  EXPECT_EQ(total(), before);
  auto later = provider.BeginWork(AccessMode::kWrite);
  count_one(later);  // kBusy, were the turn still taken
  later->Commit();
  EXPECT_EQ(total(), before + 1);
}

// A turn dropped without End (as at a throw between Join and End) ends as a
// rolled-back one: A, which handed the transaction on to it, is told of the
// commit of its own work, the dropped unit's work is gone, and the next
// writer takes its turn.
TEST_F(WriteBatchTest, ATurnDroppedUnendedEndsRolledBackAndTheBatchGoesOn) {
  ConnectionPool pool(regional_, engine_);
  const FileKey key = pool.Find(conn(), "test").key;
  WriteBatch& batch = pool.Batch(key);
  const auto add_visitor = [&](WriteBatch::Turn& turn, const char* address) {
    const EngineQuery insert{EngineQuery::Kind::kInsert, "TEMP_TB", {"IP", "VDATE", "VTIME"}, {}};
    const std::string sql = engine_->Translate(insert);
    const LeasedStatement run(*turn.connection(), sql);
    run->Bind(1, Value(address));
    run->Bind(2, Value(Date::FromYmd(2026, 1, 1)));
    run->Bind(3, Value(TimeOfDay::FromHms(9, 0, 0)));
    while (run->Step()) {
    }
  };
  const std::chrono::seconds timeout(5);
  const int64_t before = VisitorCount();

  WriteBatch::Turn a = batch.Join(key, timeout, "test");
  add_visitor(a, "192.0.2.1");
  std::atomic<bool> b_joined{false};
  std::thread b([&] {
    WriteBatch::Turn turn = batch.Join(key, timeout, "test");  // A's transaction, handed on
    b_joined = true;
    add_visitor(turn, "192.0.2.2");
  });                                                           // dropped here, unended
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B waits for the turn by now
  ASSERT_TRUE(ReturnsWithin(std::chrono::seconds(20), "A, waiting for the commit of its batch,",
                            [&] { a.End(true); }));
  b.join();
  EXPECT_TRUE(b_joined.load());
  EXPECT_EQ(VisitorCount(), before + 1);

  WriteBatch::Turn next = batch.Join(key, timeout, "test");
  add_visitor(next, "192.0.2.3");
  next.End(true);
  EXPECT_EQ(VisitorCount(), before + 2);
}

}  // namespace
}  // namespace kq::ado::testing
