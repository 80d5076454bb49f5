// E2eFixture: a site folder made by the real `kq-counter init`, served by
// the real `kq-counter serve` on 127.0.0.1 (a port the system picks), with
// the database password in the environment and a config file of the test's
// own. Tests speak HTTP to it from distinct addresses of 127.0.0.0/8 to play
// distinct visitors, and read its standard error for the log.
#pragma once

#include <gtest/gtest.h>
#include <iconv.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace kq::e2e {

inline constexpr char kPassword[] = "mkwqzrtp";

// UTF-8 text in GB2312 bytes, by glibc's "GBK" converter (not the server's).
inline std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in_ptr = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

class E2eFixture : public ::testing::Test {
 protected:
  E2eFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kq-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    env_ = {"KQ_COUNTER_CONFIG=" + (base_ / "kq-counter.conf").string(),
            std::string("KQ_COUNTER_DB_PASSWORD=") + kPassword, "TZ=UTC"};
  }
  ~E2eFixture() override {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }

  std::filesystem::path site() const { return base_ / "site"; }

  // `kq-counter init` on a folder of the site ("" for the site itself).
  void Init(const std::string& folder = "") {
    auto result = testing::RunCommand({KQ_BINARY, "init", (site() / folder).string()}, env_);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  void Serve(std::vector<std::string> flags = {}) {
    std::vector<std::string> args = {
        KQ_BINARY, "serve", site().string(), "--listen", "127.0.0.1:0", "--threads", "2"};
    args.insert(args.end(), flags.begin(), flags.end());
    server_ = std::make_unique<testing::ServerProcess>(args, env_);
  }

  void WriteFile(const std::string& relative, const std::string& content) const {
    auto path = site() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  testing::HttpResponse Get(const std::string& target, const std::string& source = "127.0.0.1",
                            const std::vector<std::string>& headers = {},
                            const std::string& method = "GET") {
    return testing::Fetch(server_->port(), target, source, headers, method);
  }

  std::filesystem::path base_;
  std::vector<std::string> env_;
  std::unique_ptr<testing::ServerProcess> server_;
};

}  // namespace kq::e2e
