// nginx and Apache in front of the real binary, set up by the files in
// deploy/: the same checks against each. They fill the counter into pages
// with their own server-side includes, pass each caller's address on, refuse
// the counter's files, show the counts the counter last kept in an include
// when the counter fails or is down (else leave it empty), keep their
// connections to it alive, and accept the configuration without a warning.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "front_server.h"
#include "refused_paths.h"

namespace kq::e2e {
namespace {

// The page as a reader sees it: HTML comments removed.
std::string WithoutComments(std::string page) {
  for (size_t at; (at = page.find("<!--")) != std::string::npos;) {
    const size_t end = page.find("-->", at);
    page.erase(at, end == std::string::npos ? std::string::npos : end + 3 - at);
  }
  return page;
}

class FrontServerE2e : public E2eFixture, public ::testing::WithParamInterface<FrontKind> {
 protected:
  void SetUp() override {
    if (FrontServer::Program(GetParam()).empty()) {
      // CI installs both (scripts/install-deps.sh); elsewhere they may be missing.
      if (::getenv("CI") != nullptr) FAIL() << FrontServer::Name(GetParam()) << " is not installed";
      GTEST_SKIP() << FrontServer::Name(GetParam()) << " is not installed";
    }
    // The front server's workers (nobody, when the tests run as root) read
    // the site.
    std::filesystem::permissions(base_, std::filesystem::perms(0755));
    Init();
  }

  // Starts the counter, trusting the front server's address, then the
  // front server before it.
  void StartBoth() {
    Serve({"--trusted_proxies", "127.0.0.1"});
    front_ = std::make_unique<FrontServer>(GetParam(), base_ / "front", site(), server_->port());
    front_->Start();
  }

  testing::HttpResponse ViaFront(const std::string& target, const std::string& source = "127.0.0.1",
                                 const std::vector<std::string>& headers = {}) {
    auto reply = testing::Fetch(front_->port(), target, source, headers);
    ExpectNoPassword(reply.head + reply.body, "a reply through the front server");
    return reply;
  }

  std::unique_ptr<FrontServer> front_;
};

TEST_P(FrontServerE2e, ItsConfigurationCheckGivesNoWarnings) {
  Serve();
  FrontServer front(GetParam(), base_ / "front", site(), server_->port());
  const auto check = front.CheckConfig();
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // Every line it says beyond its verdict is a warning.
  std::istringstream said(check.out + check.err);
  for (std::string line; std::getline(said, line);) {
    bool verdict = line.empty();
    for (const char* ok : {"syntax is ok", "test is successful", "Syntax OK"}) {
      verdict = verdict || line.find(ok) != std::string::npos;
    }
    EXPECT_TRUE(verdict) << line;
  }
}

TEST_P(FrontServerE2e, IncludesTheCounterAndCountsEachCallerAsItself) {
  Init("blog");
  WriteFile("blog/post.htm", "<i><!--#include virtual=\"KQ_Counter/Default\" --></i>");
  StartBoth();
  const auto first = ViaFront("/", "127.0.3.1");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("<p>" + Snippet(false, 1, 1) + "</p>"), std::string::npos)
      << first.body;
  // A caller's own X-Forwarded-For is not believed: it is counted as itself.
  EXPECT_NE(
      ViaFront("/", "127.0.3.2", {"X-Forwarded-For: 198.51.100.7"}).body.find(Snippet(false, 2, 2)),
      std::string::npos);
  EXPECT_NE(ViaFront("/index.html", "127.0.3.1").body.find(Snippet(true, 2, 2)), std::string::npos);
  // A folder's page includes that folder's counter.
  EXPECT_EQ(ViaFront("/blog/post.htm", "127.0.3.1").body, "<i>" + Snippet(false, 1, 1) + "</i>");

  const auto stats = ViaFront("/KQ_Counter/Default?WCI=VIEW", "127.0.3.9");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body.rfind("<HTML><HEAD>", 0), 0u);
  EXPECT_NE(stats.body.find(">127.0.3.1<"), std::string::npos);
  EXPECT_NE(stats.body.find(">127.0.3.2<"), std::string::npos);
  for (const char* absent : {"198.51.100.7", ">127.0.0.1<", "127.0.3.9"}) {
    EXPECT_EQ(stats.body.find(absent), std::string::npos) << absent;
  }
  EXPECT_TRUE(server_->WaitForStderr("127.0.3.2 \"GET /KQ_Counter/Default HTTP/1.1\" 200"));
}

TEST_P(FrontServerE2e, RefusesTheDatabaseAndTheCounterFolder) {
  PlantFilesNeverServed(site());
  // Readable by the front server's workers: only its own rules refuse them.
  const auto database = site() / "KQ_Counter" / "derediz.mdb";
  std::filesystem::permissions(database, std::filesystem::perms(0644));
  const std::string database_start =
      testing::RunCommand({"/usr/bin/head", "-c", "64", database.string()}).out;
  ASSERT_EQ(database_start.size(), 64u);
  StartBoth();
  for (const char* target : kRefusedTargets) {
    const auto r = ViaFront(target);
    EXPECT_TRUE(r.status == 400 || r.status == 403 || r.status == 404)
        << target << " answered " << r.status;
    for (const char* content : kNeverServed) {
      EXPECT_EQ(r.body.find(content), std::string::npos) << target << " shows " << content;
    }
    EXPECT_EQ(r.body.find(database_start), std::string::npos) << target << " shows the database";
  }
  EXPECT_EQ(ViaFront("/public/a.txt").body, "a");
}

TEST_P(FrontServerE2e, AFailingOrStoppedCounterShowsItsLastCounts) {
  StartBoth();  // the counter refuses to start with a broken database: it breaks later
  const uint16_t counter_port = server_->port();
  EXPECT_NE(ViaFront("/", "127.0.3.1").body.find(Snippet(false, 1, 1)), std::string::npos);
  EXPECT_NE(ViaFront("/", "127.0.3.2").body.find(Snippet(false, 2, 2)), std::string::npos);
  // The counter keeps its last counts within about a second.
  const auto kept = site() / "KQ_Counter" / "last-counts.html";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing::ReadText(kept) != Snippet(true, 2, 2) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(testing::ReadText(kept), Snippet(true, 2, 2));

  // A counter that answers an error: its folder's last counts, or an empty
  // include where it kept none.
  WriteFile("broken/KQ_Counter/derediz.mdb", std::string(4096, 'x'));
  WriteFile("broken/index.html", "<p>[<!--#include virtual=\"KQ_Counter/Default\" -->]</p>");
  const auto failed = ViaFront("/broken/", "127.0.3.1");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(WithoutComments(failed.body), "<p>[]</p>") << failed.body;
  EXPECT_EQ(failed.body.find("#include"), std::string::npos);
  WriteFile("broken/KQ_Counter/last-counts.html", "kept");
  EXPECT_EQ(WithoutComments(ViaFront("/broken/", "127.0.3.1").body), "<p>[kept]</p>");
  // A direct call keeps its error status.
  EXPECT_EQ(ViaFront("/broken/KQ_Counter/Default", "127.0.3.1").status, 500);

  // Stopped: the last counts, and no error shows.
  StopServer();
  const auto stopped = ViaFront("/", "127.0.3.3");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_NE(stopped.body.find("<p>" + Snippet(true, 2, 2) + "</p>"), std::string::npos)
      << stopped.body;
  for (const char* error : {"#include", "<h1>", "502", "503", "Bad Gateway", "Unavailable"}) {
    EXPECT_EQ(stopped.body.find(error), std::string::npos) << error << " in\n" << stopped.body;
  }
  EXPECT_GE(ViaFront("/KQ_Counter/Default", "127.0.3.3").status, 500);
  // The statistics page has no stand-in.
  EXPECT_EQ(ViaFront("/KQ_Counter/Default?WCI=VIEW").body.find(Snippet(true, 2, 2)),
            std::string::npos);

  // Started again (without the broken counter, which would stop it): live
  // counts.
  std::filesystem::remove_all(site() / "broken");
  Serve(
      {"--trusted_proxies", "127.0.0.1", "--listen", "127.0.0.1:" + std::to_string(counter_port)});
  EXPECT_NE(ViaFront("/", "127.0.3.3").body.find("<p>" + Snippet(false, 3, 3) + "</p>"),
            std::string::npos);
}

TEST_P(FrontServerE2e, KeepsItsConnectionsToTheCounterAlive) {
  StartBoth();
  constexpr size_t kCalls = 20;
  // The connections to the counter opened while `calls` ran.
  auto opened_by = [&](const auto& calls) {
    const auto before = ConnectionsTo(server_->port());
    calls();
    size_t opened = 0;
    for (const auto& c : ConnectionsTo(server_->port())) opened += before.contains(c) ? 0 : 1;
    return opened;
  };
  // Each call comes on a new connection to the front server.
  const size_t direct = opened_by([&] {
    for (size_t i = 0; i < kCalls; ++i) {
      ASSERT_EQ(ViaFront("/KQ_Counter/Default?WCI=VIEW").status, 200);
    }
  });
  const size_t pages = opened_by([&] {
    for (size_t i = 1; i <= kCalls; ++i) {
      const std::string caller = "127.0.4." + std::to_string(i);
      const int n = static_cast<int>(i);
      ASSERT_NE(ViaFront("/", caller).body.find(Snippet(false, n, n)), std::string::npos) << caller;
    }
  });
  std::cout << FrontServer::Name(GetParam()) << ": connections to the counter for " << kCalls
            << " statistics pages: " << direct << ", for " << kCalls << " counted pages: " << pages
            << "\n";
  EXPECT_GE(direct, 1u);
  EXPECT_LT(direct, kCalls / 2);
  // The includes reuse those connections. Not so with Apache: its
  // mod_proxy_http closes the connection of every subrequest, which is what
  // an include is, so there each counted page opens one (README).
  if (GetParam() == FrontKind::kNginx) {
    EXPECT_LT(pages, kCalls / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Deploy, FrontServerE2e,
                         ::testing::Values(FrontKind::kNginx, FrontKind::kApache),
                         [](const auto& info) { return FrontServer::Name(info.param); });

}  // namespace
}  // namespace kq::e2e
