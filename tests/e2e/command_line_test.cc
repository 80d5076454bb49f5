// The command line: help, settings refused at start-up, init's password and
// its refusal to overwrite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/e2e_fixture.h"

namespace kq::testing {
namespace {

// Without a password in the environment: init must make one.
class CommandLineTest : public e2e::E2eFixture {
 protected:
  void SetUp() override {
    std::erase_if(env_, [](const std::string& e) { return e.starts_with("KQ_COUNTER_DB_"); });
    config_ = (base_ / "kq-counter.conf").string();
  }
  CommandResult Run(const std::vector<std::string>& args,
                    const std::vector<std::string>& extra = {}) {
    return Command(args, extra);
  }
  void WriteConfig(const std::string& text, mode_t mode) const {
    std::ofstream(config_, std::ios::trunc) << text;
    ASSERT_EQ(::chmod(config_.c_str(), mode), 0);
  }
  std::string ReadConfig() const {
    std::ifstream in(config_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // What `serve` says when it refuses to start; "" when it started.
  std::string ServeRefusal() {
    try {
      Serve();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    StopServer();
    return "";
  }
  std::string config_;
};

TEST_F(CommandLineTest, HelpNamesTheCommandsAndSettings) {
  const auto r = Run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* word : {"init DIR", "serve DIR", "db_password", "trusted_proxies",
                           "credit_link_target", "KQ_COUNTER_"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(Run({"--version"}).exit_code, 0);
  EXPECT_NE(Run({"frobnicate", "x"}).exit_code, 0);
}

TEST_F(CommandLineTest, InitMakesAPrivatePasswordAndNeverOverwrites) {
  const std::string site = this->site().string();
  const auto first = Run({"init", site});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find(config_), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(config_);
  std::stringstream text;
  text << in.rdbuf();
  const auto at = text.str().find("db_password = ");
  ASSERT_NE(at, std::string::npos);
  const std::string password = text.str().substr(at + 14, 8);
  for (const char c : password) EXPECT_TRUE(c >= 'a' && c <= 'z');
  EXPECT_EQ(first.out.find(password), std::string::npos);  // never printed
  EXPECT_TRUE(std::filesystem::exists(this->site() / "index.html"));

  const auto again = Run({"init", site});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE(again.err.find("never overwritten"), std::string::npos);
}

// Like ssh with a key file, no command takes the password from a config file
// that group or others can read.
TEST_F(CommandLineTest, APasswordInAFileOthersCanReadIsRefused) {
  const std::string site = this->site().string();
  const std::string fix = "chmod 600 " + config_;
  std::filesystem::create_directories(site);
  for (const mode_t mode : {0644, 0640, 0604}) {
    SCOPED_TRACE(mode);
    WriteConfig("listen = 127.0.0.1:0\ndb_password = abcdefgh\n", mode);
    const auto init = Run({"init", site});
    EXPECT_NE(init.exit_code, 0);
    EXPECT_NE(init.err.find(fix), std::string::npos) << init.err;
    EXPECT_FALSE(std::filesystem::exists(this->site() / "KQ_Counter"));
    EXPECT_NE(ServeRefusal().find(fix), std::string::npos);
  }
  // A readable file without the password is fine.
  WriteConfig("listen = 127.0.0.1:0\n", 0644);
  ASSERT_EQ(Run({"init", site}, {"KQ_COUNTER_DB_PASSWORD=abcdefgh"}).exit_code, 0);
  WriteConfig("db_password = abcdefgh\n", 0600);
  EXPECT_EQ(ServeRefusal(), "");
}

// init adds its password to a config file of the user's only when nobody
// else can read that file, and keeps what the file held.
TEST_F(CommandLineTest, InitAddsItsPasswordOnlyToAPrivateFile) {
  const std::string site = this->site().string();
  WriteConfig("listen = 127.0.0.1:0", 0644);  // no line end
  const auto refused = Run({"init", site});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("chmod 600 " + config_), std::string::npos) << refused.err;
  EXPECT_EQ(ReadConfig(), "listen = 127.0.0.1:0");
  EXPECT_FALSE(std::filesystem::exists(this->site() / "KQ_Counter"));

  ASSERT_EQ(::chmod(config_.c_str(), 0600), 0);
  const auto made = Run({"init", site});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string text = ReadConfig();
  EXPECT_TRUE(text.starts_with("listen = 127.0.0.1:0\ndb_password = ")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ServeRefusal(), "");
}

TEST_F(CommandLineTest, UnusableSettingsAreRefusedAtStartUp) {
  const std::string site = this->site().string();
  ASSERT_EQ(Run({"init", site}, {"KQ_COUNTER_DB_PASSWORD=abcdefgh"}).exit_code, 0);
  struct Case {
    const char* id;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {"secret-flag", {"--db-password", "abcdefgh"}, {}, "not taken on the command line"},
      {"target-blank", {}, {"KQ_COUNTER_CREDIT_LINK_TARGET=a b"}, "credit_link_target"},
      {"target-quote", {"--credit-link-target", "x'onmouseover=y"}, {}, "credit_link_target"},
      {"target-lt", {"--credit-link-target", "<x"}, {}, "credit_link_target"},
      {"target-backtick", {"--credit-link-target", "`x"}, {}, "credit_link_target"},
      {"date-form", {"--date-format", "M/d/yy"}, {}, "date form"},
      {"date-form-ambiguous", {"--date-format", "yyyyMd"}, {}, "date form"},
      {"unknown-flag", {"--colour", "red"}, {}, "unknown option"},
      {"no-password", {}, {"KQ_COUNTER_DB_PASSWORD="}, "db_password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> args = {"serve", site, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    if (std::string(c.id) != "no-password") env.push_back("KQ_COUNTER_DB_PASSWORD=abcdefgh");
    const auto r = Run(args, env);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listening on"), std::string::npos);
    EXPECT_EQ(r.err.find("abcdefgh"), std::string::npos);
  }
}

}  // namespace
}  // namespace kq::testing
