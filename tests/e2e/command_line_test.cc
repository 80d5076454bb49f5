// The command line: help, settings and databases refused at start-up, init's
// password and its refusal to overwrite; the man page and the example config
// against --help.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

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
  std::string ReadConfig() const { return ReadText(config_); }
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
  for (const char* word :
       {"init DIR", "serve DIR", "backup DIR DEST", "export DIR", "import DIR FILE", "rekey DIR",
        "KQ_COUNTER_NEW_DB_PASSWORD", "writes a plaintext copy", "db_password", "trusted_proxies",
        "credit_link_target", "reuse_port", "access_log", "access_log_format", "error_log",
        "visitor_addresses", "statistics_allow", "KQ_COUNTER_"}) {
    EXPECT_NE(r.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(r.out.find("lower-case"), std::string::npos) << "any password is taken";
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
  const std::string text = ReadText(config_);
  const auto at = text.find("db_password = ");
  ASSERT_NE(at, std::string::npos);
  const std::string password = text.substr(at + 14, 8);
  for (const char c : password) EXPECT_TRUE(c >= 'a' && c <= 'z');
  EXPECT_EQ(first.out.find(password), std::string::npos);  // never printed
  EXPECT_TRUE(std::filesystem::exists(this->site() / "index.html"));

  // It names the binary that ran, which need not be on the PATH.
  const std::string serve =
      "serve it with: " + std::filesystem::canonical(KQ_BINARY).string() + " serve " + site;
  EXPECT_NE(first.out.find(serve), std::string::npos) << first.out;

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

// The installed service's config is root's, in the service's own group,
// mode 0640: the service reads it through that group, and only root may change
// it. Readable by others, or a file of the reader's own that its group can
// read, it is refused still.
TEST_F(CommandLineTest, ARootConfigReadThroughTheServiceGroupMayHoldThePassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the config is handed to root";
  ASSERT_EQ(Run({"init", site().string()}, {"KQ_COUNTER_DB_PASSWORD=abcdefgh"}).exit_code, 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(site().c_str(), 65534, 65534), 0);
  std::filesystem::permissions(base_, std::filesystem::perms(0755));
  // As the service runs: another user, in the config's group.
  const std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups",   KQ_BINARY,       "serve",
                                         site().string(),    "--listen",      "127.0.0.1:0"};
  struct Case {
    const char* id;
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Case refused[] = {
      {"others read", 0, 65534, 0644},
      {"own file, group reads", 65534, 65534, 0640},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    WriteConfig("db_password = abcdefgh\n", c.mode);
    ASSERT_EQ(::chown(config_.c_str(), c.owner, c.group), 0);
    std::vector<std::string> bounded = {"/usr/bin/timeout", "30"};
    bounded.insert(bounded.end(), args.begin(), args.end());
    const auto r = RunCommand(bounded, Env({}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("chmod 600 " + config_), std::string::npos) << r.err;
  }
  WriteConfig("db_password = abcdefgh\n", 0640);
  ASSERT_EQ(::chown(config_.c_str(), 0, 65534), 0);
  ServerProcess server(args, Env({}));
  EXPECT_EQ(testing::Fetch(server.port(), "/KQ_Counter/Default", "127.0.0.1").status, 200);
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
  const std::string twice = (base_ / "twice.conf").string();
  std::ofstream(twice) << "# settings\nthreads = 2\n\nsession_timeout = 60\n threads = 3\n";
  const std::string fifo = (base_ / "fifo.conf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // read, it would wait for a writer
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
      {"config-missing",
       {"--config", (base_ / "kq-counter.cnf").string()},
       {},
       "kq-counter.cnf (--config) does not exist"},
      {"config-key-twice",
       {"--config", twice},
       {},
       "twice.conf:5: \"threads\" is set again (first on line 2)"},
      {"config-fifo", {"--config", fifo}, {}, "fifo.conf is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<std::string> args = {"serve", site, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    if (std::string(c.id) != "no-password") env.push_back("KQ_COUNTER_DB_PASSWORD=abcdefgh");
    const auto r = Run(args, env);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("listening on"), std::string::npos);
    EXPECT_EQ(r.err.find("abcdefgh"), std::string::npos);
  }
}

// Serve opens every counter database of the site before it listens. The
// server's user must be one whom file modes bind: as root the commands run as
// nobody, on a site handed to nobody.
TEST_F(CommandLineTest, ServeRefusesADatabaseItCannotOpenOrWrite) {
  const std::string pw = "KQ_COUNTER_DB_PASSWORD=abcdefgh";
  ASSERT_EQ(Run({"init", site().string()}, {pw}).exit_code, 0);
  ASSERT_EQ(Run({"init", (site() / "news").string()}, {pw}).exit_code, 0);
  ASSERT_EQ(Run({"init", (site() / "old").string()}, {"KQ_COUNTER_DB_PASSWORD=other-pw"}).exit_code,
            0);
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(base_.c_str(), 65534, 65534), 0);
  }
  const auto serve = [&](const std::vector<std::string>& env) {
    std::vector<std::string> args = {KQ_BINARY, "serve", site().string(), "--listen",
                                     "127.0.0.1:0"};
    if (root) {
      args.insert(args.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // A server that starts after all is ended, and fails the case, rather
    // than holding up the test.
    args.insert(args.begin(), {"/usr/bin/timeout", "30"});
    return RunCommand(args, Env(env));
  };
  const auto news = site() / "news" / "KQ_Counter";
  const auto old = (site() / "old" / "KQ_Counter" / "derediz.mdb").string();
  // The folder with the other password is gone from the site from here on.
  const auto r = serve({pw});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("the database password is wrong, or " + old), std::string::npos) << r.err;
  std::filesystem::rename(site() / "old", base_ / "old");

  struct Case {
    const char* id;
    std::filesystem::path path;
    std::filesystem::perms mode;
    const char* says;
  };
  const Case cases[] = {
      {"unreadable", news / "derediz.mdb", std::filesystem::perms::none, "cannot be read by"},
      {"read-only file", news / "derediz.mdb", std::filesystem::perms::owner_read,
       "is read-only for"},
      {"read-only folder", news,
       std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
       "cannot be written by"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto saved = std::filesystem::status(c.path).permissions();
    std::filesystem::permissions(c.path, c.mode);
    const auto refused = serve({pw});
    std::filesystem::permissions(c.path, saved);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(news.string()), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("listening on"), std::string::npos);
  }
  // The database a link to a file beside it, which the server would not open.
  std::filesystem::rename(news / "derediz.mdb", news / "real.mdb");
  std::filesystem::create_symlink("real.mdb", news / "derediz.mdb");
  const auto linked = serve({pw});
  EXPECT_EQ(linked.exit_code, 2);
  EXPECT_NE(linked.err.find((news / "derediz.mdb").string() + " is a symbolic link"),
            std::string::npos)
      << linked.err;
}

TEST_F(CommandLineTest, AnUnknownKqCounterVariableIsWarnedAbout) {
  ASSERT_EQ(Run({"init", site().string()}, {"KQ_COUNTER_DB_PASSWORD=abcdefgh"}).exit_code, 0);
  std::vector<std::string> args = {KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0"};
  ServerProcess server(
      args, Env({"KQ_COUNTER_DB_PASSWORD=abcdefgh", "KQ_COUNTER_SESSION_TIMEOUTS=secret-ish",
                 "KQ_COUNTER_THREADS=2"}));
  const auto warnings = server.StderrLines("warning");
  ASSERT_EQ(warnings.size(), 1u) << server.Stderr();
  EXPECT_NE(warnings[0].find("KQ_COUNTER_SESSION_TIMEOUTS names no setting"), std::string::npos);
  EXPECT_EQ(warnings[0].find("secret-ish"), std::string::npos);
}

// The names (a-z and _) that begin a line after `prefix`, followed there by
// `after`, or by the end of the line when `after` is empty.
std::set<std::string> Names(const std::string& text, std::string_view prefix,
                            std::string_view after) {
  std::set<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix)) continue;
    size_t end = prefix.size();
    while (end < line.size() && ((line[end] >= 'a' && line[end] <= 'z') || line[end] == '_')) {
      ++end;
    }
    const std::string_view rest = std::string_view(line).substr(end);
    if (end > prefix.size() && (after.empty() ? rest.empty() : rest.starts_with(after))) {
      names.insert(line.substr(prefix.size(), end - prefix.size()));
    }
  }
  return names;
}

// A setting added to --help but not to the man page or the example config
// (or one left there after it is gone) is a fault of the installed docs.
TEST_F(CommandLineTest, ManPageAndExampleConfigDescribeExactlyTheSettingsOfHelp) {
  const auto help = Run({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  const auto settings = Names(help.out.substr(help.out.find("\nSettings")), "  ", " ");
  ASSERT_GE(settings.size(), 10u);

  const std::string man = ReadText(std::filesystem::path(KQ_SOURCE_DIR) / "man/kq-counter.1");
  const auto begin = man.find(".SH SETTINGS"), end = man.find(".SH", begin + 1);
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(Names(man.substr(begin, end - begin), ".B ", ""), settings);

  const std::string example =
      ReadText(std::filesystem::path(KQ_SOURCE_DIR) / "deploy/kq-counter.conf");
  EXPECT_EQ(Names(example, "# ", " ="), settings);

  // The example's values, uncommented, are accepted by the server.
  std::istringstream in(example);
  std::ofstream config(config_);
  for (std::string line; std::getline(in, line);) {
    const bool valued = Names(line, "# ", " = ").size() == 1 && !line.ends_with("= ");
    config << (valued ? line.substr(2) : line) << "\n";
  }
  config.close();
  ASSERT_EQ(Run({"init", this->site().string()}, {"KQ_COUNTER_DB_PASSWORD=abcdefgh"}).exit_code, 0);
  Serve({}, {"KQ_COUNTER_DB_PASSWORD=abcdefgh"});
  EXPECT_EQ(Get("/KQ_Counter/Default").status, 200);
}

}  // namespace
}  // namespace kq::testing
