// E2eFixture: a site folder made by the real `kq-counter init`, served by
// the real `kq-counter serve` on 127.0.0.1 (a port the system picks), with
// the database password in the environment and a config file of the test's
// own. Tests speak HTTP to it from distinct addresses of 127.0.0.0/8 to play
// distinct visitors, and read its standard error for the log.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_site.h"

namespace kq::e2e {

inline constexpr char kPassword[] = "mkwqzrtp";

// Text from one encoding to another by glibc's converter (not the server's).
inline std::string Convert(const std::string& text, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  std::string out(text.size() * 2 + 8, '\0');
  char* in_ptr = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t converted = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  EXPECT_NE(converted, static_cast<size_t>(-1)) << "not convertible from " << from;
  out.resize(out.size() - out_left);
  return out;
}

// UTF-8 text in GB2312 bytes (code page 936, glibc's "GBK"), and back.
inline std::string Gbk(const std::string& utf8) { return Convert(utf8, "GBK", "UTF-8"); }
inline std::string FromGbk(const std::string& bytes) { return Convert(bytes, "UTF-8", "GBK"); }

// The counter snippet as the server sends it (GB2312): the new-window form
// of a known visitor, or the same-window form of a visit just counted.
inline std::string Snippet(bool new_window, int today, int total) {
  return Gbk(std::string(new_window ? "<a target=_blank href=KQ_Counter/" : "<a href=KQ_Counter/") +
             "Default?WCI=VIEW><font style='font-size:12px'>今日访问人数: " +
             std::to_string(today) + "<br>总访问人次: " + std::to_string(total) + "</font></a>");
}

// The n-th distinct visitor address in 127.0.0.0/8 (never 127.0.0.1), from
// the second octet `first` on: tests that share a server keep apart by it.
inline std::string VisitorAddress(int n, int first = 20) {
  return "127." + std::to_string(first + n / 62500) + "." + std::to_string(n / 250 % 250) + "." +
         std::to_string(n % 250 + 2);
}

// The number a snippet's body writes right after `label`, or -1.
inline long NumberAfter(const std::string& body, const std::string& label) {
  const auto at = body.find(label);
  if (at == std::string::npos) return -1;
  const auto start = at + label.size();
  const auto end = body.find_first_not_of("0123456789", start);
  if (end == start || end == std::string::npos) return -1;
  return std::stol(body.substr(start, end - start));
}

// The total of a same-window snippet (a visit counted by this request), or
// -1 for any other answer.
template <typename Response>
long CountedTotal(const Response& r) {
  static const std::string label = "<br>" + Gbk("总访问人次: ");
  if (r.status != 200 || r.body.find("<a href=KQ_Counter/") == std::string::npos) return -1;
  return NumberAfter(r.body, label);
}

// One field of /proc/PID/status in kB ("VmHWM", "VmRSS"); -1 when absent.
inline long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class E2eFixture : public ::testing::Test {
 protected:
  E2eFixture() {
    env_ = {"KQ_COUNTER_CONFIG=" + (base_ / "kq-counter.conf").string(),
            std::string("KQ_COUNTER_DB_PASSWORD=") + kPassword, "TZ=UTC"};
  }
  ~E2eFixture() override { StopServer(); }

  std::filesystem::path site() const { return temp_.root(); }

  // `kq-counter init` on a folder of the site ("" for the site itself).
  void Init(const std::string& folder = "") {
    auto result = Command({"init", (site() / folder).string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // Starts the server; `extra_env` ("NAME=value") adds to or replaces env_.
  // Every test of this suite runs with the known password kPassword, and the
  // fixture checks that it never shows: not on the server's command line, in
  // its standard error, in any reply read through Get, or in what a command
  // prints.
  void Serve(std::vector<std::string> flags = {}, const std::vector<std::string>& extra_env = {}) {
    StopServer();
    std::vector<std::string> args = {
        KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2"};
    args.insert(args.end(), flags.begin(), flags.end());
    server_ = std::make_unique<testing::ServerProcess>(args, Env(extra_env));
    ExpectNoPassword(testing::ReadText("/proc/" + std::to_string(server_->pid()) + "/cmdline"),
                     "the server's command line");
  }

  // Stops the server (if any) and checks its standard error.
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    ExpectNoPassword(server_->Stderr(), "the server's standard error");
    server_.reset();
  }

  static void ExpectNoPassword(const std::string& text, const char* where) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << "the password shows in " << where;
  }

  // env_ with `extra` added or replacing the variables of the same name.
  std::vector<std::string> Env(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    for (const auto& e : env_) {
      const auto name = e.substr(0, e.find('=') + 1);
      bool replaced = false;
      for (const auto& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
      if (!replaced) env.push_back(e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Runs kq-counter to its end with the fixture's environment.
  testing::CommandResult Command(std::vector<std::string> args,
                                 const std::vector<std::string>& extra_env = {}) const {
    args.insert(args.begin(), KQ_BINARY);
    auto result = testing::RunCommand(args, Env(extra_env));
    ExpectNoPassword(result.out, "a command's standard output");
    ExpectNoPassword(result.err, "a command's standard error");
    return result;
  }

  void WriteFile(const std::string& relative, const std::string& content) const {
    auto path = site() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  testing::HttpResponse Get(const std::string& target, const std::string& source = "127.0.0.1",
                            const std::vector<std::string>& headers = {},
                            const std::string& method = "GET") {
    auto reply = testing::Fetch(server_->port(), target, source, headers, method);
    ExpectNoPassword(reply.head + reply.body, "a reply");
    return reply;
  }

  testing::TempSite temp_{"kq-e2e"};           // the site is made by `kq-counter init`
  std::filesystem::path base_ = temp_.path();  // the site's folder and the test's files
  std::vector<std::string> env_;
  std::unique_ptr<testing::ServerProcess> server_;
};

}  // namespace kq::e2e
