// The statistics page reached from the snippet's link, against the real binary.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_fixture.h"

namespace kq::e2e {
namespace {

class StatisticsPageEndToEnd : public E2eFixture {};

TEST_F(StatisticsPageEndToEnd, SnippetLinkLeadsToThePageOfTheCounts) {
  ASSERT_EQ(Command({"init", site().string(), "--first-day", "2026-01-01"}).exit_code, 0);
  Serve();
  std::string snippet;
  for (const char* from : {"127.0.3.1", "127.0.3.2", "127.0.3.3"}) {
    snippet = Get("/KQ_Counter/Default", from).body;
  }
  // Follow the link the way a browser does from the counted page at "/".
  const std::string href = "href=";
  const auto at = snippet.find(href);
  ASSERT_NE(at, std::string::npos);
  const auto end = snippet.find('>', at);
  std::string link = "/";
  link.append(snippet, at + href.size(), end - at - href.size());
  EXPECT_EQ(link, "/KQ_Counter/Default?WCI=VIEW");

  const auto page = Get(link, "127.0.3.9");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=gb2312");
  const std::string text = FromGbk(page.body);
  EXPECT_NE(text.find("总访问数：</td><td width='300'>3</td>"), std::string::npos);
  EXPECT_NE(text.find("初始日期：</td><td width='300'>2026/1/1</td>"), std::string::npos);
  // Today is the only counted day: its bar is full with the count on it.
  EXPECT_NE(text.find("<table border='0' width='100%' cellspacing='2'"), std::string::npos);
  EXPECT_NE(text.find("<font color='#FFFFFF'>3</font>"), std::string::npos);
  for (const char* ip : {"127.0.3.1", "127.0.3.2", "127.0.3.3"}) {
    EXPECT_NE(text.find(std::string("<td width='34%' bgcolor='#ECECFF' align='center'>") + ip +
                        "</td></tr>"),
              std::string::npos)
        << ip;
  }
  EXPECT_EQ(text.find("127.0.3.9"), std::string::npos);  // the page counts nobody
  EXPECT_TRUE(text.ends_with("</P></td></tr></table></BODY></HTML>"));
}

}  // namespace
}  // namespace kq::e2e
