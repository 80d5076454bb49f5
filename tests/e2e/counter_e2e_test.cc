// The counter through the real binary: routing, NextItem, URLFor, the include
// in a counted page, GB2312 on the wire, and failures.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e_fixture.h"

namespace kq::e2e {
namespace {

class CounterE2e : public E2eFixture {};

TEST_F(CounterE2e, CountsVisitorsThroughTheCounterUrl) {
  Init();
  Serve();
  // A new visitor: Start hands on to DB_ADD (NextItem), which writes the
  // same-window snippet whose link is URLFor(VIEW).
  auto first = Get("/KQ_Counter/Default", "127.0.0.2");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/html; charset=gb2312");
  EXPECT_EQ(first.Header("Cache-Control"), "no-store");
  EXPECT_EQ(first.body, Snippet(false, 1, 1));  // exactly these GB2312 bytes
  // Known visitor: Start writes the new-window snippet itself; nothing counted.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.2").body, Snippet(true, 1, 1));
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.3").body, Snippet(false, 2, 2));

  // The link raises VIEW: the statistics page lists both visitors.
  auto stats = Get("/KQ_Counter/Default?WCI=VIEW", "127.0.0.9");
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body.rfind(Gbk("<HTML><HEAD><meta http-equiv='Content-Type' content='text/html; "
                                 "charset=gb2312'><title>VO-Rozedez 免费版</title>"),
                             0),
            0u);
  EXPECT_NE(stats.body.find(">127.0.0.2</td>"), std::string::npos);
  EXPECT_NE(stats.body.find(">127.0.0.3</td>"), std::string::npos);
  EXPECT_EQ(stats.body.find("127.0.0.9"), std::string::npos);  // viewing counts nobody
  EXPECT_TRUE(stats.body.ends_with("</BODY></HTML>"));

  EXPECT_EQ(Get("/KQ_Counter/Default?WCI=NOPE").status, 404);
  EXPECT_EQ(Get("/KQ_Counter/Other").status, 404);
  // HEAD counts nobody either.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.4", {}, "HEAD").status, 200);
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.5").body, Snippet(false, 3, 3));
  // One access log line per request.
  EXPECT_TRUE(server_->WaitForStderr("127.0.0.5 \"GET /KQ_Counter/Default HTTP/1.1\" 200"));
}

TEST_F(CounterE2e, ACountedPageIncludesTheCounterForItsVisitor) {
  Init();
  // The page's own bytes go out as they are (GB2312 text here).
  WriteFile("index.html", Gbk("<p>欢迎</p>") + "<!--#include virtual=\"KQ_Counter/Default\" -->" +
                              Gbk("<p>完</p>"));
  Init("blog");
  WriteFile("blog/post.htm", "<i><!--#include virtual=\"KQ_Counter/Default\" --></i>");
  Serve();
  auto page = Get("/", "127.0.0.6");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, Gbk("<p>欢迎</p>") + Snippet(false, 1, 1) + Gbk("<p>完</p>"));
  EXPECT_EQ(Get("/", "127.0.0.6").body,
            Gbk("<p>欢迎</p>") + Snippet(true, 1, 1) + Gbk("<p>完</p>"));
  // Each folder counts in its own database.
  EXPECT_EQ(Get("/blog/post.htm", "127.0.0.6").body, "<i>" + Snippet(false, 1, 1) + "</i>");
  EXPECT_EQ(Get("/blog/KQ_Counter/Default", "127.0.0.7").body, Snippet(false, 2, 2));
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.7").body, Snippet(false, 2, 2));
}

TEST_F(CounterE2e, AFailingHandlerSendsNothingPartial) {
  Init();
  // A best day that is a text, not a number: the statistics page fails when
  // it compares it, after it has written its head and first rows.
  auto damage = testing::RunCommand(
      {"/bin/sh", "-c",
       "command -v sqlcipher >/dev/null || exit 77; printf \"PRAGMA key='%s';\\nUPDATE PAGE_TB "
       "SET DAYMAX='many';\\n\" \"$0\" | sqlcipher \"$1\"",
       kPassword, (site() / "KQ_Counter" / "derediz.mdb").string()});
  if (damage.exit_code == 77) GTEST_SKIP() << "no sqlcipher tool to damage the database with";
  ASSERT_EQ(damage.exit_code, 0) << damage.err;
  Serve();
  auto stats = Get("/KQ_Counter/Default?WCI=VIEW", "127.0.0.2");
  EXPECT_EQ(stats.status, 500);
  EXPECT_EQ(stats.body.find("VO-Rozedez"), std::string::npos);
  EXPECT_EQ(stats.body.find("<table"), std::string::npos);
  ASSERT_TRUE(server_->WaitForStderr("error client=127.0.0.2"));
  auto lines = server_->StderrLines("error client=127.0.0.2");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GET /KQ_Counter/Default?WCI=VIEW"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("type mismatch"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(kPassword), std::string::npos) << lines[0];
}

TEST_F(CounterE2e, DbAddNamedDirectlyIsNotFoundLogsNothingAndStoresNothing) {
  Init();
  Serve();
  // Only Start hands a request on to DB_ADD: no URL raises it, in any letter
  // case, nor an include.
  WriteFile("page.html", "[<!--#include virtual=\"KQ_Counter/Default?WCI=DB_ADD\" -->]");
  for (int i = 0; i < 3; ++i) {
    for (const char* target :
         {"/KQ_Counter/Default?WCI=DB_ADD", "/KQ_Counter/Default?wci=db_add"}) {
      auto direct = Get(target, "127.0.0.3");
      EXPECT_EQ(direct.status, 404) << target;
      EXPECT_EQ(direct.body.find("<a"), std::string::npos) << target;
    }
    EXPECT_EQ(Get("/page.html", "127.0.0.3").body, "[]");
  }
  // Nothing of it was stored: the next plain call counts the first visitor.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.3").body, Snippet(false, 1, 1));
  EXPECT_TRUE(server_->StderrLines("error client=").empty()) << server_->Stderr();
}

TEST_F(CounterE2e, ABrokenDatabaseLeavesTheIncludeEmpty) {
  Init();
  Serve();  // which refuses to start with a broken database: it breaks later
  WriteFile("broken/KQ_Counter/derediz.mdb", std::string(4096, 'x'));
  WriteFile("broken/index.html", "<p>[<!--#include virtual=\"KQ_Counter/Default\" -->]</p>");
  auto page = Get("/broken/", "127.0.0.8");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>[]</p>");
  auto direct = Get("/broken/KQ_Counter/Default", "127.0.0.8");
  EXPECT_EQ(direct.status, 500);
  EXPECT_EQ(direct.body.find("derediz"), std::string::npos);
  EXPECT_EQ(direct.body.find(site().string()), std::string::npos);
  ASSERT_TRUE(server_->WaitForStderr("\"GET /broken/KQ_Counter/Default\""));
  EXPECT_EQ(server_->StderrLines("error client=127.0.0.8").size(), 2u);
  EXPECT_EQ(server_->Stderr().find(kPassword), std::string::npos);
}

TEST_F(CounterE2e, StopsGracefullyOnSigtermAndSigint) {
  Init();
  Serve();
  testing::HttpConnection idle(server_->port());
  idle.Send(testing::RequestText("GET", "/index.html"));
  ASSERT_TRUE(idle.Read());
  EXPECT_EQ(server_->Stop(SIGTERM), 0);
  EXPECT_TRUE(idle.ClosedByPeer());
  Serve();
  EXPECT_EQ(server_->Stop(SIGINT), 0);
}

}  // namespace
}  // namespace kq::e2e
