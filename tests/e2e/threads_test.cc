// The server's default number of event-loop threads: the CPUs it may run on.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::testing {
namespace {

class ThreadsTest : public e2e::E2eFixture {
 protected:
  void SetUp() override { Init(); }

  // The threads of a server started without --threads on these CPUs.
  size_t ThreadsOn(const std::vector<int>& cpus) {
    cpu_set_t saved, set;
    EXPECT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    EXPECT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);  // the child inherits it
    ServerProcess server({KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0"}, Env({}));
    EXPECT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    const auto tasks = std::filesystem::path("/proc") / std::to_string(server.pid()) / "task";
    const auto count = [&] {
      size_t n = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tasks)) ++n;
      return n;
    };
    // The event loops start once the server listens: wait until the count
    // holds still for a while.
    size_t n = count();
    for (int steady = 0, round = 0; steady < 10 && round < 200; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t now = count();
      steady = now == n ? steady + 1 : 0;
      n = now;
    }
    EXPECT_EQ(server.Stop(), 0);
    return n;
  }
};

TEST_F(ThreadsTest, ByDefaultOneEventLoopPerCpuTheProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 3; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "fewer than three CPUs to run on";
  const size_t one = ThreadsOn({cpus[0]});
  const size_t three = ThreadsOn(cpus);
  EXPECT_EQ(three, one + 2) << one;  // every other thread is there either way
}

}  // namespace
}  // namespace kq::testing
