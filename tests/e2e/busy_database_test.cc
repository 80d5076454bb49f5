// A database whose write lock another process holds: the counter answers 503
// with Retry-After, counts nothing and creates nothing; a missing database
// answers 500.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/sqlcipher/sqlcipher_engine.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;
constexpr char kPassword[] = "lkjhgfds";

class DatabaseStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "kq-e2e-busy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    root_ = dir;
    env_ = {"KQ_COUNTER_DB_PASSWORD=" + std::string(kPassword),
            "KQ_COUNTER_CONFIG=" + (root_ / "none.conf").string(), "ASAN_OPTIONS=detect_leaks=0",
            "KQ_COUNTER_BUSY_TIMEOUT_MS=200"};
    ASSERT_EQ(RunCommand({KQ_BINARY, "init", (root_ / "site").string()}, env_).exit_code, 0);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::vector<std::string> env_;
};

TEST_F(DatabaseStateTest, HeldWriteLockGives503AndNothingIsCounted) {
  ServerProcess server({KQ_BINARY, "serve", (root_ / "site").string(), "--listen", "127.0.0.1:0"},
                       env_);
  ASSERT_EQ(Fetch(server.port(), "/KQ_Counter/Default", "127.0.4.1").status, 200);

  sqlcipher::SqlCipherEngine engine;
  auto holder = engine.Connect((root_ / "site/KQ_Counter/derediz.mdb").string(), kPassword);
  holder->Begin(ado::AccessMode::kWrite);
  const auto busy = Fetch(server.port(), "/KQ_Counter/Default", "127.0.4.2");
  EXPECT_EQ(busy.status, 503);
  EXPECT_FALSE(busy.Header("Retry-After").empty());
  // A known visitor only reads and is still served.
  const auto known = Fetch(server.port(), "/KQ_Counter/Default", "127.0.4.1");
  EXPECT_EQ(known.status, 200);
  holder->Rollback();

  const auto later = Fetch(server.port(), "/KQ_Counter/Default", "127.0.4.2");
  ASSERT_EQ(later.status, 200);
  EXPECT_NE(later.body.find(": 2</font></a>"), std::string::npos) << later.body;
}

TEST_F(DatabaseStateTest, MissingDatabaseGives500AndIsNotCreated) {
  const fs::path file = root_ / "site/KQ_Counter/derediz.mdb";
  fs::remove(file);
  ServerProcess server({KQ_BINARY, "serve", (root_ / "site").string(), "--listen", "127.0.0.1:0"},
                       env_);
  const auto r = Fetch(server.port(), "/KQ_Counter/Default", "127.0.4.3");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find(kPassword), std::string::npos);
  EXPECT_EQ(r.body.find("derediz"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(server.Stderr().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace kq::testing
