// A database whose write lock another process holds: the counter answers 503
// with Retry-After and counts nothing, and a count waiting for the lock holds
// up no other request; a missing database answers 500 and is not created.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::e2e {
namespace {

class DatabaseStateTest : public E2eFixture {
 protected:
  void SetUp() override {
    env_.push_back("KQ_COUNTER_BUSY_TIMEOUT_MS=200");
    Init();
  }
  std::filesystem::path database() const { return site() / "KQ_Counter/derediz.mdb"; }
};

TEST_F(DatabaseStateTest, HeldWriteLockGives503AndNothingIsCounted) {
  Serve();
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.4.1").status, 200);

  sqlcipher::SqlCipherEngine engine;
  auto holder = engine.Connect(database().string(), kPassword);
  holder->Begin(ado::AccessMode::kWrite);
  const auto busy = Get("/KQ_Counter/Default", "127.0.4.2");
  EXPECT_EQ(busy.status, 503);
  EXPECT_FALSE(busy.Header("Retry-After").empty());
  // A known visitor only reads and is still served.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.4.1").status, 200);
  holder->Rollback();

  const auto later = Get("/KQ_Counter/Default", "127.0.4.2");
  ASSERT_EQ(later.status, 200);
  EXPECT_NE(later.body.find(": 2</font></a>"), std::string::npos) << later.body;
}

TEST_F(DatabaseStateTest, ACountWaitingForTheLockHoldsUpNoOtherRequest) {
  WriteFile("style.css", "body{}");
  // One server thread: what waits for the lock must not wait on it.
  Serve({"--threads", "1"}, {"KQ_COUNTER_BUSY_TIMEOUT_MS=20000"});
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.4.1").status, 200);

  sqlcipher::SqlCipherEngine engine;
  auto holder = engine.Connect(database().string(), kPassword);
  holder->Begin(ado::AccessMode::kWrite);
  std::atomic<bool> answered{false};
  testing::HttpResponse waited;
  std::thread newcomer([&] {
    waited = Get("/KQ_Counter/Default", "127.0.4.2");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach the lock
  EXPECT_EQ(Get("/style.css").body, "body{}");
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.4.1").status, 200);  // known: reads only
  EXPECT_FALSE(answered.load()) << "the count did not wait for the lock";
  holder->Rollback();
  newcomer.join();
  ASSERT_EQ(waited.status, 200);
  EXPECT_NE(waited.body.find(": 2</font></a>"), std::string::npos) << waited.body;
}

TEST_F(DatabaseStateTest, MissingDatabaseGives500AndIsNotCreated) {
  std::filesystem::remove(database());
  Serve();
  const auto r = Get("/KQ_Counter/Default", "127.0.4.3");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);
  EXPECT_EQ(r.body.find("derediz"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(database()));
  EXPECT_EQ(server_->Stderr().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace kq::e2e
