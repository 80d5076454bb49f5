// The counter as a site operator runs it: a port another server holds, a site
// without a counter, the access log's formats and its outcome field, the
// statistics page's address display and who may see it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

class OperatingTest : public E2eFixture {
 protected:
  // `serve` with `flags` on a port that is already taken, given 20 seconds
  // (exit 124 when it was still serving then).
  testing::CommandResult ServeOn(uint16_t port, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> args = {"/usr/bin/timeout", "20",      KQ_BINARY,
                                     "serve",            site().string(), "--listen",
                                     "127.0.0.1:" + std::to_string(port), "--threads", "2"};
    args.insert(args.end(), flags.begin(), flags.end());
    return testing::RunCommand(args, Env({}));
  }
  // What it said when it refused to start; "" when it started.
  std::string Refusal(uint16_t port, const std::vector<std::string>& flags = {}) {
    const auto run = ServeOn(port, flags);
    if (run.err.find("\nlistening on ") != std::string::npos) return "";
    EXPECT_NE(run.exit_code, 0) << run.err;
    return run.err;
  }
};

TEST_F(OperatingTest, APortAnotherServerListensOnIsRefusedUnlessSharedOnPurpose) {
  Init();
  Serve();
  const uint16_t port = server_->port();
  const std::string refusal = Refusal(port);
  EXPECT_NE(refusal.find("another process holds that port"), std::string::npos)
      << refusal;
  EXPECT_EQ(ServeOn(port).exit_code, 1);
  EXPECT_EQ(Get("/KQ_Counter/Default").status, 200) << "the first server serves on";

  // Asked to share, a second server joins the first one's port.
  EXPECT_EQ(Refusal(port, {"--reuse-port", "on"}), "");
  EXPECT_NE(Refusal(port, {"--reuse-port", "maybe"}).find("reuse_port must be on or off"),
            std::string::npos);
}

TEST_F(OperatingTest, APortHeldByAPlainListenerIsRefusedEvenWhenSharing) {
  Init();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const uint16_t port = ntohs(at.sin_port);
  EXPECT_NE(Refusal(port).find("another process holds that port"), std::string::npos);
  EXPECT_NE(Refusal(port, {"--reuse-port", "on"}).find("cannot listen on"), std::string::npos);
  ::close(fd);
}

TEST_F(OperatingTest, ASiteWithoutACounterIsWarnedAbout) {
  WriteFile("index.html", "<p>no counter here</p>");
  Serve();
  EXPECT_EQ(server_->StderrLines("holds no counter").size(), 1u) << server_->Stderr();
  Init();
  Serve();
  EXPECT_TRUE(server_->StderrLines("holds no counter").empty()) << server_->Stderr();
}

}  // namespace
}  // namespace kq::e2e
