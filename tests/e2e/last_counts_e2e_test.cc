// The files of the latest counts in a counter's folder through the real
// binary: init makes them, a count rewrites them and a known visitor never
// does, backup copies them beside its copy, import writes its counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace kq::e2e {
namespace {

namespace fs = std::filesystem;

std::string Json(int today, int total) {
  return "{\"today\":" + std::to_string(today) + ",\"total\":" + std::to_string(total) +
         ",\"counted\":false}";
}

class LastCountsE2e : public E2eFixture {
 protected:
  fs::path Kept(const std::string& name) const { return site() / "KQ_Counter" / name; }
  // Waits, for at most 10 s, until last-counts.json reads `json`.
  bool WaitForJson(const std::string& json) const { return WaitFor("last-counts.json", json); }
  // Waits, for at most 10 s, until the kept file `name` reads `text`: the
  // files of one count are renamed into place one after another.
  bool WaitFor(const std::string& name, const std::string& text) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testing::ReadText(Kept(name)) != text) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  ino_t Inode(const std::string& name) const {
    struct stat st {};
    return ::stat(Kept(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(LastCountsE2e, InitMakesThemACountRewritesThemAKnownVisitorNever) {
  Init();
  EXPECT_EQ(testing::ReadText(Kept("last-counts.html")), Snippet(true, 0, 0));
  EXPECT_EQ(testing::ReadText(Kept("last-counts.json")), Json(0, 0));
  Serve();
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.6.1").body, Snippet(false, 1, 1));
  ASSERT_TRUE(WaitForJson(Json(1, 1)));
  EXPECT_EQ(testing::ReadText(Kept("last-counts.html")), Snippet(true, 1, 1));
  // Each file holds what the counter gives a known visitor in its form.
  EXPECT_EQ(testing::ReadText(Kept("last-counts.json")),
            Get("/KQ_Counter/Default.json", "127.0.6.1").body);
  EXPECT_TRUE(WaitFor("last-counts.svg", Get("/KQ_Counter/Default.svg", "127.0.6.1").body));
  const ino_t html = Inode("last-counts.html"), json = Inode("last-counts.json");

  // Known visitors, on the counter URL and in a page, for longer than the
  // interval between writes: the files are the same files.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.6.1").body, Snippet(true, 1, 1));
    ASSERT_EQ(Get("/", "127.0.6.1").status, 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Inode("last-counts.html"), html);
  EXPECT_EQ(Inode("last-counts.json"), json);

  // The next count rewrites them, and no temporary file stays.
  ASSERT_EQ(Get("/", "127.0.6.2").status, 200);
  ASSERT_TRUE(WaitForJson(Json(2, 2)));
  EXPECT_NE(Inode("last-counts.json"), json);
  StopServer();
  for (const auto& entry : fs::directory_iterator(site() / "KQ_Counter")) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(LastCountsE2e, BackupCopiesThemAndImportWritesItsCounts) {
  Init();
  Serve();
  ASSERT_EQ(Get("/KQ_Counter/Default", "127.0.6.1").status, 200);
  ASSERT_TRUE(WaitForJson(Json(1, 1)));
  StopServer();

  const std::string dest = (base_ / "backup.mdb").string();
  const auto backup = Command({"backup", site().string(), dest});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_EQ(testing::ReadText(dest + ".last-counts.html"), Snippet(true, 1, 1));
  EXPECT_EQ(testing::ReadText(dest + ".last-counts.json"), Json(1, 1));
  EXPECT_NE(testing::ReadText(dest + ".last-counts.svg").find("</svg>"), std::string::npos);
  // Nothing is overwritten: a second backup to the same name is refused.
  fs::remove(dest);
  EXPECT_NE(Command({"backup", site().string(), dest}).exit_code, 0);
  EXPECT_FALSE(fs::exists(dest));

  std::ofstream(base_ / "rows.json") << R"({"format": "kq-counter rows 1",
 "page": {"PAGENAME": "default.asp", "TOTAL": 120, "TODAY": 2, "TOMONTH": 30, "DAYMAX": 9,
          "THEDAY": "2026-11-03", "MONTHMAX": 88, "THEMONTH": "2026/11",
          "DATETEMP": "2026-12-20", "FIRSTDAY": "2026-10-01"},
 "visitors": []})";
  const auto imported = Command({"import", site().string(), (base_ / "rows.json").string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(testing::ReadText(Kept("last-counts.html")), Snippet(true, 2, 120));
  EXPECT_EQ(testing::ReadText(Kept("last-counts.json")), Json(2, 120));
}

}  // namespace
}  // namespace kq::e2e
