// The statistics page reached from the snippet's link, against the real binary.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/http_client.h"
#include "support/server_process.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;

std::string Gb2312ToUtf8(const std::string& bytes) {
  iconv_t cd = iconv_open("UTF-8", "GB2312");
  std::string in = bytes, out(bytes.size() * 2 + 16, '\0');
  char* inp = in.data();
  char* outp = out.data();
  size_t inleft = in.size(), outleft = out.size();
  EXPECT_NE(iconv(cd, &inp, &inleft, &outp, &outleft), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - outleft);
  return out;
}

TEST(StatisticsPageEndToEnd, SnippetLinkLeadsToThePageOfTheCounts) {
  std::string dir = (fs::temp_directory_path() / "kq-e2e-view-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const fs::path root = dir;
  const std::vector<std::string> env = {"KQ_COUNTER_DB_PASSWORD=poiuytre",
                                        "KQ_COUNTER_CONFIG=" + (root / "none.conf").string(),
                                        "ASAN_OPTIONS=detect_leaks=0", "TZ=UTC"};
  ASSERT_EQ(
      RunCommand({KQ_BINARY, "init", (root / "site").string(), "--first-day", "2026-01-01"}, env)
          .exit_code,
      0);
  {
    ServerProcess server({KQ_BINARY, "serve", (root / "site").string(), "--listen", "127.0.0.1:0"},
                         env);
    std::string snippet;
    for (const char* from : {"127.0.3.1", "127.0.3.2", "127.0.3.3"}) {
      snippet = Fetch(server.port(), "/KQ_Counter/Default", from).body;
    }
    // Follow the link the way a browser does from the counted page at "/".
    const std::string href = "href=";
    const auto at = snippet.find(href);
    ASSERT_NE(at, std::string::npos);
    const auto end = snippet.find('>', at);
    const std::string link = "/" + snippet.substr(at + href.size(), end - at - href.size());
    EXPECT_EQ(link, "/KQ_Counter/Default?WCI=VIEW");

    const auto page = Fetch(server.port(), link, "127.0.3.9");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=gb2312");
    const std::string text = Gb2312ToUtf8(page.body);
    EXPECT_NE(text.find("总访问数：</td><td width='300'>3</td>"), std::string::npos);
    EXPECT_NE(text.find("初始日期：</td><td width='300'>2026/1/1</td>"), std::string::npos);
    // Today is the only counted day: its bar is full, the best day is today.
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
  fs::remove_all(root);
}

}  // namespace
}  // namespace kq::testing
