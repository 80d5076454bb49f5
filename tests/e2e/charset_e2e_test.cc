// The character sets on the wire, through the real binary: a counted page
// gets its counter in the set it declares, the counter URL follows
// counter_charset, and the defaults keep GB2312.
#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace kq::e2e {
namespace {

class CharsetE2e : public E2eFixture {};

// The snippet as UTF-8 text.
std::string Utf8Snippet(bool new_window, int today, int total) {
  return FromGbk(Snippet(new_window, today, total));
}

TEST_F(CharsetE2e, ACountedPageGetsItsCounterInTheSetItDeclares) {
  Init();
  const std::string head = "<html><head><META Charset=\"UTF-8\"></head><p>欢迎</p>";
  WriteFile("index.html", head + "<!--#include virtual=\"KQ_Counter/Default\" -->");
  Init("gb");
  WriteFile("gb/index.html",
            Gbk("<p>欢迎</p>") + "<!--#include virtual=\"KQ_Counter/Default\" -->");
  Init("gbk");
  WriteFile("gbk/index.html",
            "<meta http-equiv=Content-Type content='text/html; charset=GBK'>"
            "<!--#include virtual=\"KQ_Counter/Default\" -->");
  Serve();

  auto page = Get("/", "127.0.0.2");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, head + Utf8Snippet(false, 1, 1));
  // A known visitor's answer is made apart from the handlers: UTF-8 too.
  EXPECT_EQ(Get("/", "127.0.0.2").body, head + Utf8Snippet(true, 1, 1));

  // A page that declares nothing: the bytes and the header of before.
  auto gb = Get("/gb/", "127.0.0.2");
  EXPECT_EQ(gb.Header("Content-Type"), "text/html");
  EXPECT_EQ(gb.body, Gbk("<p>欢迎</p>") + Snippet(false, 1, 1));
  auto gbk = Get("/gbk/", "127.0.0.2");
  EXPECT_EQ(gbk.Header("Content-Type"), "text/html; charset=gb2312");
  EXPECT_TRUE(gbk.body.ends_with(Snippet(false, 1, 1)));

  auto counter = Get("/KQ_Counter/Default", "127.0.0.3");
  EXPECT_EQ(counter.Header("Content-Type"), "text/html; charset=gb2312");
  EXPECT_EQ(counter.body, Snippet(false, 2, 2));
}

TEST_F(CharsetE2e, TheSettingsChooseTheCounterUrlsSetAndAnUndeclaredPagesSet) {
  Init();
  WriteFile("index.html", "<p>欢迎</p><!--#include virtual=\"KQ_Counter/Default\" -->");
  WriteFile("old.htm", "<meta charset=gb2312><!--#include virtual=\"KQ_Counter/Default\" -->");
  Serve({"--counter_charset", "utf-8"}, {"KQ_COUNTER_PAGE_CHARSET=utf-8"});

  auto counter = Get("/KQ_Counter/Default", "127.0.0.2");
  EXPECT_EQ(counter.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(counter.body, Utf8Snippet(false, 1, 1));
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.2").body, Utf8Snippet(true, 1, 1));

  auto page = Get("/", "127.0.0.3");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>欢迎</p>" + Utf8Snippet(false, 2, 2));
  // The page's own tag wins over the setting.
  EXPECT_EQ(Get("/old.htm", "127.0.0.3").body, "<meta charset=gb2312>" + Snippet(true, 2, 2));

  // The statistics page declares GB2312 and stays so.
  auto stats = Get("/KQ_Counter/Default?WCI=VIEW");
  EXPECT_EQ(stats.Header("Content-Type"), "text/html; charset=gb2312");
  EXPECT_NE(stats.body.find(Gbk("免费版")), std::string::npos);
}

TEST_F(CharsetE2e, AnUnknownSettingValueStopsTheStart) {
  Init();
  for (const char* key : {"--counter_charset", "--page_charset"}) {
    auto run = Command({"serve", site().string(), "--listen", "127.0.0.1:0", key, "latin1"});
    EXPECT_NE(run.exit_code, 0) << key;
    EXPECT_NE(run.err.find(std::string(key + 2) + " must be one of: gb2312, utf-8"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace kq::e2e
