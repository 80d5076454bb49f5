// The counted page and the statistics page in Debian's headless Chromium,
// served by the real binary: the text as the browser decoded it from
// GB2312, the snippet's link followed the way the browser resolves it, and a
// screenshot of each page in the build folder (browser-*.png); a static page
// of another origin filled by the counter's script, and its badge. Skips,
// saying why, when Chromium is missing or cannot run here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace kq::e2e {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// The value of the first href="..." in the serialized page, or "".
std::string FirstHref(const std::string& dom) {
  const std::string key = "href=\"";
  const size_t at = dom.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return dom.substr(start, dom.find('"', start) - start);
}

// A link resolved against the URL of the page it is on, for the forms a
// page of this site uses: absolute, rooted at "/", or relative to the
// page's folder (no dot segments).
std::string Resolve(const std::string& page, const std::string& href) {
  if (href.find("://") != std::string::npos) return href;
  const size_t path = page.find('/', page.find("://") + 3);
  if (href.starts_with("/")) return page.substr(0, path) + href;
  const std::string without_query = page.substr(0, page.find_first_of("?#"));
  return without_query.substr(0, without_query.rfind('/') + 1) + href;
}

class BrowserE2e : public E2eFixture {
 protected:
  // Chromium on the URL with the extra flags, each time with a new empty
  // profile; at most 60 s.
  testing::CommandResult Chromium(const std::vector<std::string>& flags, const std::string& url) {
    const auto profile = base_ / ("chromium-" + std::to_string(++runs_));
    std::vector<std::string> args = {"/usr/bin/timeout",
                                     "60",
                                     kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string()};
    // Its sandbox cannot work for root.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(url);
    return testing::RunCommand(args, {"HOME=" + base_.string()});
  }

  // Empty when Chromium runs here, else why not.
  std::string WhyNoChromium() {
    if (::access(kChromium, X_OK) != 0) {
      return std::string(kChromium) +
             " is not installed (scripts/install-deps.sh installs chromium)";
    }
    const auto probe = Chromium({"--dump-dom"}, "data:text/html,<p>kq-probe</p>");
    if (probe.out.find("kq-probe") != std::string::npos) return "";
    return "chromium cannot run here (exit " + std::to_string(probe.exit_code) + "):\n" +
           probe.err.substr(probe.err.size() > 2000 ? probe.err.size() - 2000 : 0);
  }

  // The page's DOM once its scripts and fetches are done.
  std::string DomAfterScripts(const std::string& url) {
    const auto page = Chromium({"--dump-dom", "--virtual-time-budget=10000"}, url);
    EXPECT_EQ(page.exit_code, 0) << page.err;
    return page.out;
  }

  // A screenshot of the URL into the build folder; checks it is a picture.
  void Screenshot(const std::string& url, const std::string& name, size_t least = 4000) {
    const auto file = std::filesystem::path(KQ_BINARY).parent_path() / name;
    std::filesystem::remove(file);
    const auto shot = Chromium(
        {"--hide-scrollbars", "--window-size=800,600", "--screenshot=" + file.string()}, url);
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
    const std::string png = testing::ReadText(file);
    EXPECT_EQ(png.rfind("\x89PNG\r\n", 0), 0u) << name << " is not a PNG picture";
    EXPECT_GT(png.size(), least) << name;
  }

  int runs_ = 0;
};

TEST_F(BrowserE2e, ShowsTheCountedPageAndFollowsItsLinkToTheStatistics) {
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << kChromium << " is not installed (scripts/install-deps.sh installs chromium)";
  }
  const auto probe = Chromium({"--dump-dom"}, "data:text/html,<p>kq-probe</p>");
  if (probe.out.find("kq-probe") == std::string::npos) {
    GTEST_SKIP() << "chromium cannot run here (exit " << probe.exit_code << "):\n"
                 << probe.err.substr(probe.err.size() > 2000 ? probe.err.size() - 2000 : 0);
  }
  Init();
  Init("blog");  // its sample page, blog/index.html, counts in blog/'s database
  Serve();
  ASSERT_EQ(Get("/blog/KQ_Counter/Default", "127.0.0.2").status, 200);
  ASSERT_EQ(Get("/blog/KQ_Counter/Default", "127.0.0.3").status, 200);

  // The browser (127.0.0.1) is the third visitor.
  const std::string page_url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/blog/";
  const auto page = Chromium({"--dump-dom"}, page_url);
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_NE(page.out.find("This page is counted."), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("今日访问人数: 3<br>总访问人次: 3"), std::string::npos) << page.out;

  const std::string stats_url = Resolve(page_url, FirstHref(page.out));
  EXPECT_EQ(stats_url, page_url + "KQ_Counter/Default?WCI=VIEW");
  const auto stats = Chromium({"--dump-dom"}, stats_url);
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  for (const char* text :
       {"<title>VO-Rozedez 免费版</title>", "今天日期：", "今日访问数", "历史最高数", "本月访问数",
        "今日访客资料", "IP地址", "总访问数：</td><td width=\"300\">3</td>", ">127.0.0.1<",
        ">127.0.0.2<", ">127.0.0.3<", "KQ_Counter 访问统计"}) {
    EXPECT_NE(stats.out.find(text), std::string::npos) << text << " not in\n" << stats.out;
  }

  Screenshot(page_url, "browser-counted-page.png");
  Screenshot(stats_url, "browser-statistics-page.png");
}

// The static page of another site: the counter's script, and its badge.
std::string StaticPage(uint16_t counter_port) {
  const std::string counter = "http://127.0.0.1:" + std::to_string(counter_port) + "/KQ_Counter/";
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>A static site</title>"
         "</head><body><p>Today <span data-kq-counter=\"today\">(counter off)</span>, in all "
         "<span data-kq-counter=\"total\">(counter off)</span>.</p><p><img alt=\"badge\" src=\"" +
         counter +
         "Default.svg?peek=1&amp;today_label=Today%20%3Cb%3E%26&amp;total_label=%E6%80%BB\">"
         "</p><script async src=\"" +
         counter + "Default.js\"></script></body></html>";
}

TEST_F(BrowserE2e, TheScriptFillsAStaticPageOfAnotherOriginCountingTheBrowserOnce) {
  if (const std::string why = WhyNoChromium(); !why.empty()) GTEST_SKIP() << why;
  Init();
  // The other site: a folder of static files, served by a server of its own
  // on another port.
  const auto other = base_ / "other-site";
  std::filesystem::create_directories(other);
  testing::ServerProcess other_server(
      {KQ_BINARY, "serve", other.string(), "--listen", "127.0.0.1:0", "--threads", "1"}, Env({}));
  const std::string page_url =
      "http://127.0.0.1:" + std::to_string(other_server.port()) + "/index.html";
  const auto counts = [this] { return Get("/KQ_Counter/Default.json?peek=1", "127.0.0.9").body; };

  // That origin is not listed: the page shows the counts, the browser is
  // not counted.
  Serve({"--embed-origins", "https://example.org"});
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.0.2").status, 200);
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.0.3").status, 200);
  std::ofstream(other / "index.html") << StaticPage(server_->port());
  std::string dom = DomAfterScripts(page_url);
  EXPECT_NE(dom.find("data-kq-counter=\"today\">2</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("data-kq-counter=\"total\">2</span>"), std::string::npos) << dom;
  EXPECT_EQ(counts(), R"({"today":2,"total":2,"counted":false})");

  // Any origin: the browser (127.0.0.1) is counted, once however often it
  // comes.
  Serve();
  std::ofstream(other / "index.html") << StaticPage(server_->port());
  for (int visit = 0; visit < 2; ++visit) {
    dom = DomAfterScripts(page_url);
    EXPECT_NE(dom.find("data-kq-counter=\"today\">3</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("data-kq-counter=\"total\">3</span>"), std::string::npos) << dom;
  }
  EXPECT_EQ(counts(), R"({"today":3,"total":3,"counted":false})");
  Screenshot(page_url, "browser-static-page.png", 2000);
  Screenshot("http://127.0.0.1:" + std::to_string(server_->port()) +
                 "/KQ_Counter/Default.svg?peek=1&today_label=%3C%26%22'%E4%BB%8A%E6%97%A5&total_"
                 "label=" +
                 std::string(80, 'W'),
             "browser-badge.png", 1000);

  // The counter stopped: the page keeps its own text.
  const uint16_t stopped = server_->port();
  StopServer();
  std::ofstream(other / "index.html") << StaticPage(stopped);
  dom = DomAfterScripts(page_url);
  EXPECT_NE(dom.find("data-kq-counter=\"today\">(counter off)</span>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("data-kq-counter=\"total\">(counter off)</span>"), std::string::npos) << dom;
}

}  // namespace
}  // namespace kq::e2e
