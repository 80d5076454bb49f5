// Thousands of connections that send nothing, from one address and from
// many, while a visitor keeps coming: every visit is answered quickly and the
// server's memory stays bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

using namespace std::chrono_literals;

// The server is started with this open-file limit, so that its connection
// cap (3,072 here) lies below the connections of one wave.
constexpr rlim_t kServerOpenFiles = 4096;
constexpr size_t kWave = 5000;

// Connections opened from the given source addresses (port chosen by the
// system) and then left alone; each waits for nothing, sends nothing.
class IdleCrowd {
 public:
  ~IdleCrowd() {
    for (int fd : fds_) ::close(fd);
  }
  void Open(uint16_t port, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    fds_.push_back(fd);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ASSERT_EQ(::inet_pton(AF_INET, source.c_str(), &local.sin_addr), 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0)
        << source << ": " << std::strerror(errno);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  size_t size() const { return fds_.size(); }
  // How many the server still holds open (the others it closed or reset).
  size_t StillOpen() const {
    size_t open = 0;
    for (int fd : fds_) {
      char byte;
      const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
    }
    return open;
  }

 private:
  std::vector<int> fds_;
};

// The sanitizer's options for the server, with a small quarantine: freed
// memory is held back up to its size (256 MB unless told), which would hide
// growth among the blocks the visitor's requests free.
std::string SanitizerOptions() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (!options.empty()) options += ':';
  return "ASAN_OPTIONS=" + options + "quarantine_size_mb=8";
}

class IdleConnections : public E2eFixture {
 protected:
  void SetUp() override {
    // Two waves of idle sockets are held by this process at once.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * kWave + 512) {
      GTEST_SKIP() << "the open-file limit (hard " << limit.rlim_max << ") holds no " << 2 * kWave
                   << " sockets";
    }
    if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no /usr/bin/prlimit";
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    Init();
  }
};

TEST_F(IdleConnections, AVisitorIsServedWhileThousandsOfConnectionsSendNothing) {
  // The server's hard limit is lowered to kServerOpenFiles by prlimit, which
  // then becomes the server itself (same process).
  server_ = std::make_unique<testing::ServerProcess>(
      std::vector<std::string>{
          "/usr/bin/prlimit",
          "--nofile=" + std::to_string(kServerOpenFiles) + ":" + std::to_string(kServerOpenFiles),
          KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2"},
      Env({SanitizerOptions()}));
  const uint16_t port = server_->port();
  EXPECT_TRUE(server_->WaitForStderr("at most 3072 connections (open-file limit 4096)"));
  ASSERT_EQ(Get("/KQ_Counter/Default").status, 200);
  const long rss_before = StatusKb(server_->pid(), "VmRSS");

  // The visitor: a new connection for each visit, one after the other.
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::vector<double> answered_ms;
  std::string first_failure;
  std::thread visitor([&] {
    while (!done) {
      ++sent;
      const auto start = std::chrono::steady_clock::now();
      try {
        const auto reply = testing::Fetch(port, "/KQ_Counter/Default", "127.0.0.1");
        if (reply.status == 200) {
          answered_ms.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
        } else if (first_failure.empty()) {
          first_failure = "status " + std::to_string(reply.status);
        }
      } catch (const std::runtime_error& e) {
        if (first_failure.empty()) first_failure = e.what();
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  // One address, then many (127.1.x.y), each wave held while the visitor
  // goes on; the first wave is still held during the second.
  IdleCrowd one, many;
  for (size_t i = 0; i < kWave; ++i) one.Open(port, "127.0.0.2");
  std::this_thread::sleep_for(2s);
  const size_t one_open = one.StillOpen();
  for (size_t i = 0; i < kWave; ++i) {
    many.Open(port, "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  }
  std::this_thread::sleep_for(2s);
  const long hwm = StatusKb(server_->pid(), "VmHWM");
  done = true;
  visitor.join();
  // One address kept no more than its share; all together no more than the
  // cap, the newest in the places of the longest idle (the first wave's).
  const size_t many_open = many.StillOpen();
  EXPECT_LE(one_open, 256u);
  EXPECT_GT(one_open, 0u);
  EXPECT_LE(one.StillOpen() + many_open, 3072u);
  EXPECT_GT(many_open, 2000u);

  std::sort(answered_ms.begin(), answered_ms.end());
  const double p99 =
      answered_ms.empty()
          ? 0
          : answered_ms[std::min(answered_ms.size() - 1, answered_ms.size() * 99 / 100)];
  std::cout << "visits answered: " << answered_ms.size() << " of " << sent << ", p99 " << p99
            << " ms; server VmRSS before " << rss_before << " kB, VmHWM " << hwm
            << " kB; idle connections held: " << one_open << " of one address, then " << many_open
            << " of many\n";
  EXPECT_EQ(answered_ms.size(), static_cast<size_t>(sent.load())) << first_failure;
  EXPECT_GT(sent.load(), 50);
  EXPECT_LT(p99, 50.0);
#if !defined(__SANITIZE_THREAD__)
  // Connection objects, buffers or address counts that were never given
  // back would cost megabytes here (even an idle connection's read buffer
  // alone: 3,072 x 4 kB, more under the address sanitizer; the thread
  // sanitizer's shadow grows with every byte touched, so it says nothing).
  EXPECT_LT(hwm - rss_before, 40 * 1024) << "kB";
#endif
}

}  // namespace
}  // namespace kq::e2e
