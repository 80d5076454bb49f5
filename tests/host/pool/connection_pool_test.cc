// The pool of idle connections: threads that read a counter at once find
// their connections idle the next time, as many as the pool is told to keep.
#include "host/pool/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/ado/ado.h"
#include "host/ado/ado_fixture.h"
#include "support/forwarding_engine.h"

namespace kq::ado::testing {
namespace {

// The engine as it is, counting the connections it opens.
class CountingEngine final : public kq::testing::ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  std::atomic<int> opened{0};

 private:
  std::unique_ptr<EngineConnection> Wrap(std::unique_ptr<EngineConnection> connection) override {
    ++opened;
    return connection;
  }
};

class ConnectionPoolTest : public EnginesFixture {
 protected:
  // `threads` threads each read the counter on a connection of its own, all
  // of them at once, `rounds` times; gives the connections opened.
  int OpenedFor(size_t keep_idle, int threads, int rounds) {
    auto engine = std::make_shared<CountingEngine>(postgres() ? active_ : engine_);
    Provider provider(regional_, engine);
    if (keep_idle > 0) provider.KeepIdle(keep_idle);
    for (int round = 0; round < rounds; ++round) {
      std::barrier all(threads);
      std::vector<std::thread> readers;
      for (int t = 0; t < threads; ++t) {
        readers.emplace_back(
            [&] { provider.ReadFile(conn(), [&](PooledConnection&) { all.arrive_and_wait(); }); });
      }
      for (auto& reader : readers) reader.join();
    }
    return engine->opened.load();
  }
};

TEST_P(ConnectionPoolTest, ThreadsReadingAtOnceFindTheirConnectionsIdleTheNextTime) {
  constexpr int kThreads = 80;
  EXPECT_EQ(OpenedFor(kThreads, kThreads, 3), kThreads);
  // Without being told, the pool keeps its default, and the threads beyond
  // it open theirs again each time.
  constexpr int kDefault = static_cast<int>(ConnectionPool::kMaxIdlePerFile);
  EXPECT_EQ(OpenedFor(0, kThreads, 3), kThreads + 2 * (kThreads - kDefault));
  // Told fewer than the default, it still keeps the default.
  EXPECT_EQ(OpenedFor(4, kDefault, 3), kDefault);
}

KQ_ADO_ON_EVERY_ENGINE(ConnectionPoolTest);

}  // namespace
}  // namespace kq::ado::testing

namespace kq::ado::testing {
namespace {

namespace fs = std::filesystem;

// Counter databases of their own, each in a folder of its own, on one
// counting engine.
class PoolFilesTest : public AdoFixture {
 protected:
  PoolFilesTest() : counting_(std::make_shared<CountingEngine>(engine_)) {
    pool_ = std::make_shared<ConnectionPool>(regional_, counting_);
  }

  fs::path Folder(int n) {
    const fs::path folder = dir_.path() / std::string("f").append(std::to_string(n));
    if (!fs::exists(folder)) {
      fs::create_directory(folder);
      CreateCounterDatabase(*engine_, folder / "derediz.mdb");
    }
    return folder;
  }

  // Counts the page rows of the folder's database on a leased connection;
  // `inside` runs while it is leased.
  void Read(const fs::path& folder, const std::function<void()>& inside = nullptr) {
    const ConnectionPool::Found found = pool_->Find(ConnectionTextFor(folder), "test");
    std::unique_ptr<PooledConnection> connection = pool_->Lease(found.key);
    auto statement = connection->Acquire("SELECT count(*) FROM PAGE_TB");
    EXPECT_TRUE(statement->Step());
    connection->Release("SELECT count(*) FROM PAGE_TB", std::move(statement));
    if (inside) inside();
    pool_->Return(std::move(connection));
  }

  // One visitor row added in a write unit of work through the folder's text.
  void Write(const fs::path& folder, const std::string& address) {
    auto work = std::make_shared<Workspace>(AccessMode::kWrite, pool_);
    auto rs = std::make_shared<Recordset>(work);
    rs->CursorType = adOpenStatic;
    rs->CursorLocation = adUseClient;
    rs->LockType = adLockOptimistic;
    rs->Open("Select * From TEMP_TB", ConnectionTextFor(folder));
    rs->AddNew();
    rs->SetField("IP", address);
    rs->SetField("VDATE", Date::FromYmd(2026, 1, 2));
    rs->SetField("VTIME", TimeOfDay::FromHms(9, 0, 0));
    rs->Update();
    rs->Close();
    work->Commit();
  }

  std::shared_ptr<CountingEngine> counting_;
  std::shared_ptr<ConnectionPool> pool_;
};

TEST_F(PoolFilesTest, OpenConnectionsStayWithinTheLimitClosingTheLeastRecentlyUsed) {
  pool_->LimitOpen(3);
  for (int n = 1; n <= 3; ++n) Read(Folder(n));
  EXPECT_EQ(counting_->opened.load(), 3);
  Read(Folder(1));  // idle: used again, now the most recent
  EXPECT_EQ(counting_->opened.load(), 3);
  Read(Folder(4));  // closes the one of folder 2, used least recently
  EXPECT_EQ(counting_->opened.load(), 4);
  EXPECT_EQ(pool_->Open(), 3u);
  Read(Folder(1));
  Read(Folder(3));
  EXPECT_EQ(counting_->opened.load(), 4) << "folders 1 and 3 kept theirs";
  Read(Folder(2));
  EXPECT_EQ(counting_->opened.load(), 5) << "folder 2's was closed";
  EXPECT_EQ(pool_->Open(), 3u);

  // Every open connection leased: one more is refused as busy, nothing is
  // opened beyond the limit, and the next lease after they came back works.
  Read(Folder(1), [&] {
    Read(Folder(2), [&] {
      Read(Folder(3), [&] {
        EXPECT_EQ(pool_->Open(), 3u);
        ExpectError(ErrorCode::kBusy, [&] { Read(Folder(4)); });
        EXPECT_EQ(pool_->Open(), 3u);
      });
    });
  });
  Read(Folder(4));
  EXPECT_EQ(pool_->Open(), 3u);
}

// A check's connection, opened outside the pool, takes a place within the
// limit only when one is free: no idle connection is closed for it, and a
// lease finds the place taken.
TEST_F(PoolFilesTest, ASparePlaceIsFreeRoomOnlyAndCountsAgainstTheLimit) {
  pool_->LimitOpen(2);
  Read(Folder(1));
  auto spare = pool_->Spare();
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(pool_->Open(), 2u);
  EXPECT_EQ(pool_->Spare(), nullptr) << "the idle one of folder 1 stays";
  Read(Folder(1), [&] { ExpectError(ErrorCode::kBusy, [&] { Read(Folder(2)); }); });
  EXPECT_EQ(counting_->opened.load(), 1);
  spare.reset();
  EXPECT_EQ(pool_->Open(), 1u);
  Read(Folder(2));
  EXPECT_EQ(pool_->Open(), 2u);
}

TEST_F(PoolFilesTest, AWriteBatchsLastWriterIsClosedForRoomToo) {
  pool_->LimitOpen(1);
  Write(Folder(1), "10.0.0.1");  // its connection stays with the file's batch
  EXPECT_EQ(pool_->Open(), 1u);
  Read(Folder(2));
  EXPECT_EQ(pool_->Open(), 1u);
  Write(Folder(1), "10.0.0.2");
  EXPECT_EQ(pool_->Open(), 1u);
  Read(Folder(1));  // the batch's writer is not the pool's to lease: closed for room
  EXPECT_EQ(pool_->Open(), 1u);
  EXPECT_EQ(counting_->opened.load(), 4);
}

// Two names of one file at once (a hard link): the pool keys the file by
// its identity, so whichever name reaches it first keeps it, the other is
// refused, and the file has one log and loses no write.
TEST_F(PoolFilesTest, OneFileUnderTwoNamesIsRefusedByTheSecondAndLosesNoWrite) {
  const fs::path a = Folder(1);
  const fs::path b = dir_.path() / "b";
  fs::create_directory(b);
  fs::create_hard_link(a / "derediz.mdb", b / "derediz.mdb");
  constexpr int kThreads = 4;
  constexpr int kWrites = 40;
  std::atomic<int> written{0};
  std::mutex mutex;
  std::set<std::string> served, refused;  // folders
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const fs::path& first = (i + t) % 2 == 0 ? a : b;
        const fs::path& second = (i + t) % 2 == 0 ? b : a;
        for (const fs::path* folder : {&first, &second}) {
          try {
            if (folder == &first) {
              Write(*folder, "10.0." + std::to_string(t) + "." + std::to_string(i));
              ++written;
            } else {
              Read(*folder);
            }
            std::lock_guard lock(mutex);
            served.insert(folder->string());
          } catch (const Error& e) {
            EXPECT_EQ(e.code(), ErrorCode::kAccessDenied) << e.what();
            EXPECT_NE(std::string(e.what()).find("under another name"), std::string::npos)
                << e.what();
            std::lock_guard lock(mutex);
            refused.insert(folder->string());
          }
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // (A use that found the file before the other name had opened it may
  // still go through: by the connections of the name that keeps it.)
  ASSERT_EQ(refused.size(), 1u) << "one name keeps the file";
  const fs::path other = *refused.begin();
  const fs::path kept = other == b ? a : b;
  EXPECT_TRUE(served.contains(kept.string()));
  EXPECT_TRUE(fs::exists(kept / "derediz.mdb-wal"));
  EXPECT_FALSE(fs::exists(other / "derediz.mdb-wal")) << "one log for the file, not two";
  EXPECT_FALSE(fs::exists(other / "derediz.mdb-shm"));
  pool_.reset();
  auto connection = engine_->Connect((kept / "derediz.mdb").string(), kPassword);
  auto check = connection->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check->Step());
  EXPECT_EQ(check->Column(0).AsText(), "ok");
  auto count = connection->Prepare("SELECT count(*) FROM TEMP_TB");
  ASSERT_TRUE(count->Step());
  EXPECT_EQ(count->Column(0).AsInt(), written.load());
  EXPECT_GE(written.load(), kThreads * kWrites / 2);
}

}  // namespace
}  // namespace kq::ado::testing
