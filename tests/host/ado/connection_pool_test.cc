// The pool of idle connections: threads that read a counter at once find
// their connections idle the next time, as many as the pool is told to keep.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "ado_fixture.h"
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
