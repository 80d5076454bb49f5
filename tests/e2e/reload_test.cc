// SIGHUP, SIGTERM and SIGINT sent to the real binary: settings read again and
// put in force, a broken config file that changes nothing, a log file renamed
// by logrotate and opened again, the last line on stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

using testing::Eventually;
using testing::ReadText;

class ReloadTest : public E2eFixture {
 protected:
  std::filesystem::path config() const { return base_ / "kq-counter.conf"; }
  void WriteConfig(const std::string& text, unsigned mode = 0600) const {
    std::ofstream(config(), std::ios::binary | std::ios::trunc) << text;
    // Set on every write, because truncating an existing file keeps its old mode. The temporary
    // stream above is already closed, so a hangup sent next finds the full text.
    std::filesystem::permissions(config(), static_cast<std::filesystem::perms>(mode));
  }
  // The server with the config file and no --threads flag, so the file's
  // `threads` counts.
  void ServeWithConfig() {
    // Stopped first because the assignment below starts the new process before it destroys the old
    // object.
    StopServer();
    server_ = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0",
                                 "--config", config().string()},
        Env({}));
  }
  // Returns once the signal is sent, not once it is handled, so callers must wait for its effect.
  void Hangup() { ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0); }
  // The client the access line of a counter request from 127.0.0.1, said to
  // be forwarded for 198.51.100.7, names.
  std::string ForwardedClient() {
    // Counted before the request so that a line from an earlier call is not taken for this one.
    const size_t before = server_->StderrLines("\"GET /KQ_Counter/Default HTTP").size();
    EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.1", {"X-Forwarded-For: 198.51.100.7"}).status,
              200);
    std::vector<std::string> lines;
    EXPECT_TRUE(Eventually([&] {
      lines = server_->StderrLines("\"GET /KQ_Counter/Default HTTP");
      return lines.size() > before;
    }));
    // EXPECT_TRUE does not end the function, so this return keeps lines.back() off an empty
    // vector.
    if (lines.size() <= before) return "";
    const std::string& line = lines.back();
    const size_t start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
  }
  std::string StatisticsPage() { return Get("/KQ_Counter/Default?WCI=VIEW").body; }
};

TEST_F(ReloadTest, HangupPutsTheChangedSettingsInForceAndNamesThoseThatNeedARestart) {
  Init();
  WriteConfig("threads = 2\ncredit_link_text = FirstCredit\n");
  ServeWithConfig();
  EXPECT_EQ(ForwardedClient(), "127.0.0.1");
  EXPECT_NE(StatisticsPage().find(">FirstCredit<"), std::string::npos);
  const std::vector<std::string> other_site = {"Origin: https://other.example"};
  EXPECT_NE(Get("/KQ_Counter/Default.json", "127.0.0.5", other_site).body.find("\"counted\":true"),
            std::string::npos);

  // Three of these settings are checked as taking effect at once; threads, going from 2 to 3, must
  // be reported as waiting for a restart.
  WriteConfig(
      "threads = 3\ncredit_link_text = SecondCredit\ntrusted_proxies = 127.0.0.1\n"
      "embed_origins = https://mine.example\n");
  Hangup();
  // The probes below must come after this line, or they could still meet the old settings.
  ASSERT_TRUE(server_->WaitForStderr("SIGHUP: read the settings again", std::chrono::seconds(20)))
      << server_->Stderr();
  EXPECT_EQ(ForwardedClient(), "198.51.100.7");
  const std::string page = StatisticsPage();
  EXPECT_NE(page.find(">SecondCredit<"), std::string::npos);
  EXPECT_EQ(page.find("FirstCredit"), std::string::npos);
  // An address not used before, so a repeat visit cannot be the reason for "counted":false.
  EXPECT_NE(Get("/KQ_Counter/Default.json", "127.0.0.6", other_site).body.find("\"counted\":false"),
            std::string::npos);
  const auto restart = server_->StderrLines("in force only after a restart");
  ASSERT_EQ(restart.size(), 1u) << server_->Stderr();
  EXPECT_NE(restart[0].find(": threads"), std::string::npos) << restart[0];
  // The known visitors are still forgotten on SIGHUP.
  EXPECT_EQ(server_->StderrLines("SIGHUP: forgot the callers").size(), 1u);
}

TEST_F(ReloadTest, AConfigThatFailsToLoadKeepsTheRunningSettingsAndSaysWhy) {
  Init();
  const std::string good = "credit_link_text = KeptCredit\ntrusted_proxies = 127.0.0.1\n";
  WriteConfig(good);
  ServeWithConfig();
  struct Case {
    const char* name;
    std::string text;  // "": the file is gone, or `made` stands in its place
    unsigned mode;
    std::string reason;
    // Empty by default, which tests as false below: the path is then left missing.
    std::function<void(const std::filesystem::path&)> made = {};
  };
  // The cases with text pair the bad part with a credit text of New, so a file applied in part
  // would show up on the page.
  const std::vector<Case> cases = {
      {"bad address", "trusted_proxies = 127.0.0.1, nonsense\ncredit_link_text = New\n", 0600,
       "nonsense"},
      {"bad number", "session_timeout = soon\ncredit_link_text = New\n", 0600, "session_timeout"},
      {"bad origin", "embed_origins = ftp://example.org\ncredit_link_text = New\n", 0600,
       "embed_origins"},
      {"no equals sign", "credit_link_text = New\njust words\n", 0600, ":2: expected"},
      {"set twice", "credit_link_text = New\ncredit_link_text = Other\n", 0600, "is set again"},
      {"secret others can read",
       "credit_link_text = New\ndb_password = " + std::string(kPassword) + "\n", 0644,
       "other users can read it"},
      // Read, a FIFO would wait for a writer (and its loop with it).
      {"a FIFO", "", 0600, "is not a regular file",
       [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", "", 0600, "is not a regular file",
       [](const std::filesystem::path& at) { std::filesystem::create_directory(at); }},
      {"gone", "", 0600, "does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      // remove_all also clears the FIFO or folder that the previous case left at this path.
      std::filesystem::remove_all(config());
      if (c.made) c.made(config());
    } else {
      WriteConfig(c.text, c.mode);
    }
    // The same message comes back in each case, so the wait is for the count to grow; merely
    // finding the text would match an earlier case's line.
    const size_t kept = server_->StderrLines("SIGHUP: kept the running settings").size();
    Hangup();
    ASSERT_TRUE(Eventually([&] {
      return server_->StderrLines("SIGHUP: kept the running settings").size() > kept;
    })) << server_->Stderr();
    const std::string line = server_->StderrLines("SIGHUP: kept the running settings").back();
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_EQ(ForwardedClient(), "198.51.100.7");
    const std::string page = StatisticsPage();
    EXPECT_NE(page.find(">KeptCredit<"), std::string::npos);
    EXPECT_EQ(page.find(">New<"), std::string::npos);
  }
  // Also needed for the wait below, which an older line of this kind would satisfy at once.
  EXPECT_TRUE(server_->StderrLines("SIGHUP: read the settings again").empty());
  // Fixed, the file is taken again.
  WriteConfig("credit_link_text = New\n");
  Hangup();
  ASSERT_TRUE(server_->WaitForStderr("SIGHUP: read the settings again", std::chrono::seconds(20)));
  EXPECT_NE(StatisticsPage().find(">New<"), std::string::npos);
  // The new file leaves out trusted_proxies, so the proxy trusted until now no longer is: a
  // dropped setting does not keep its old value.
  EXPECT_EQ(ForwardedClient(), "127.0.0.1");
}

TEST_F(ReloadTest, ALogRenamedByLogrotateIsOpenedAgainUnderItsName) {
  Init();
  const auto access = base_ / "access.log", errors = base_ / "error.log";
  Serve({"--access-log", access.string(), "--error-log", errors.string()});
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.0.2").status, 200);
  // Waits for the line to reach the file before the rename, so that it must end up in
  // access.log.1.
  ASSERT_TRUE(Eventually([&] { return ReadText(access).find("127.0.0.2") != std::string::npos; }));

  // A rename does not affect a descriptor that is already open: the server goes on writing to the
  // renamed file until it opens the name again.
  std::filesystem::rename(access, base_ / "access.log.1");
  std::filesystem::rename(errors, base_ / "error.log.1");
  Hangup();
  ASSERT_TRUE(Eventually([&] {
    return ReadText(errors).find("SIGHUP: read the settings again") != std::string::npos;
  })) << ReadText(base_ / "error.log.1");
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.0.3").status, 200);
  ASSERT_TRUE(Eventually([&] { return ReadText(access).find("127.0.0.3") != std::string::npos; }));
  EXPECT_EQ(ReadText(access).find("127.0.0.2"), std::string::npos);
  const std::string rotated = ReadText(base_ / "access.log.1");
  EXPECT_NE(rotated.find("127.0.0.2"), std::string::npos);
  EXPECT_EQ(rotated.find("127.0.0.3"), std::string::npos);
  // The line that starts the hangup went to the old file, the rest to the new.
  EXPECT_NE(ReadText(base_ / "error.log.1").find("listening on"), std::string::npos);
  EXPECT_EQ(ReadText(errors).find("listening on"), std::string::npos);
}

TEST_F(ReloadTest, StoppingEndsWithALastLine) {
  Init();
  for (const auto& [signal_number, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    Serve();
    // Zero means the server exited by itself; death by the signal would give 128 plus its number,
    // 143 for SIGTERM.
    ASSERT_EQ(server_->Stop(signal_number), 0);
    const std::string err = server_->Stderr();
    EXPECT_NE(err.find(std::string(name) + ": stopping"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\nstopped\n")) << err;
  }
}

// The state letter of /proc/PID/stat ('T': stopped by a signal).
char ProcessState(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The process name may itself contain spaces or parentheses, so the last ") " is sought. In "42
  // (kq) T 1" it is at 6, and the state is at 8.
  const size_t after_name = stat.rfind(") ");
  return after_name == std::string::npos ? '?' : stat[after_name + 2];
}

// Every request that came before the stop is answered: on connections that
// were idle, and on those the system had accepted but the server had not
// taken yet. The server is held (SIGSTOP) while they come, so that the stop
// finds them all there.
TEST_F(ReloadTest, AStopAnswersEveryRequestThatCameBeforeIt) {
  Init();
  // Each round expects 8 + 16 = 24 answers. Visitor numbers move up by 100 a round, so round 1
  // uses 100 to 123 and no number repeats on the site the rounds share.
  constexpr int kIdle = 8, kFresh = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Serve();
    const auto request = testing::RequestText("GET", "/KQ_Counter/Default");
    std::vector<std::unique_ptr<testing::HttpConnection>> connections;
    for (int i = 0; i < kIdle; ++i) {
      connections.push_back(std::make_unique<testing::HttpConnection>(
          server_->port(), VisitorAddress(i + round * 100)));
      connections.back()->Send(request);
      // Reading the reply proves the server has taken this connection, which then stays open and
      // idle.
      ASSERT_TRUE(connections.back()->Read());
    }
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    // kill returns before the stop is certain to have taken hold; a request sent too early could
    // be answered before SIGTERM.
    ASSERT_TRUE(Eventually([&] { return ProcessState(server_->pid()) == 'T'; }));
    for (auto& idle : connections) idle->Send(request);
    // The kernel completes these connections and buffers their requests while the process is held.
    for (int i = 0; i < kFresh; ++i) {
      connections.push_back(std::make_unique<testing::HttpConnection>(
          server_->port(), VisitorAddress(kIdle + i + round * 100)));
      connections.back()->Send(request);
    }
    // SIGTERM stays pending while the process is stopped. Sent after SIGCONT instead, it could
    // arrive when the requests were already answered.
    ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    int answered = 0;
    for (auto& connection : connections) {
      const auto reply = connection->Read();
      if (reply && reply->status == 200) ++answered;
    }
    EXPECT_EQ(answered, kIdle + kFresh);
    // SIGCONT does nothing to a process that is already running, so the exit code 0 is the result
    // of the SIGTERM above.
    EXPECT_EQ(server_->Stop(SIGCONT), 0);
    EXPECT_TRUE(server_->Stderr().ends_with("\nstopped\n")) << server_->Stderr();
  }
}

}  // namespace
}  // namespace kq::e2e
