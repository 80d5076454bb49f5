// A folder of the site swapped back and forth for a link to another site's
// counter folder (same password), by someone who may write the site's
// pages, while visitors arrive: each visitor is counted in the site's own
// database or refused, never in the other site's, and both stay sound.
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace kq::e2e {
namespace {

namespace fs = std::filesystem;

class SwappedFolderTest : public E2eFixture {
 protected:
  // The stored total of the counter of a folder, as `export` prints it.
  long Total(const fs::path& folder) {
    const auto exported = Command({"export", folder.string()});
    EXPECT_EQ(exported.exit_code, 0) << exported.err;
    const size_t at = exported.out.find("\"TOTAL\":");
    if (at == std::string::npos) {
      ADD_FAILURE() << exported.out;
      return -1;
    }
    return std::stol(exported.out.substr(at + 8));
  }
};

TEST_F(SwappedFolderTest, AVisitorIsNeverCountedInAnotherSitesDatabase) {
  Init("news");
  const fs::path other = base_ / "other";
  fs::create_directories(other);
  ASSERT_EQ(Command({"init", other.string()}).exit_code, 0);
  fs::create_directory_symlink(other, site() / "link");
  Serve();

  const fs::path news = site() / "news";
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::jthread swapper([&] {
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, news.c_str(), AT_FDCWD, (site() / "link").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  int counted = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string visitor =
        "127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    const auto reply = Get("/news/KQ_Counter/Default", visitor);
    if (reply.status == 200) ++counted;
  }
  done = true;
  swapper.join();
  if (fs::is_symlink(news)) {
    ASSERT_EQ(
        ::renameat2(AT_FDCWD, news.c_str(), AT_FDCWD, (site() / "link").c_str(), RENAME_EXCHANGE),
        0)
        << std::strerror(errno);
  }
  StopServer();

  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(Total(other), 0);
  EXPECT_EQ(Total(news), counted);
  // Both files are sound: the server starts on the site again, and counts.
  Serve();
  EXPECT_EQ(Get("/news/KQ_Counter/Default", "127.2.0.1").status, 200);
  StopServer();
  EXPECT_EQ(Total(news), counted + 1);
  EXPECT_EQ(Total(other), 0);
}

// The database file renamed over by another one while serving: the very next
// new visitor is counted in the file now at the path, each time, with no
// pause for the server to notice (nothing else has touched the site since).
TEST_F(SwappedFolderTest, ANewVisitorRightAfterTheFileIsReplacedIsCountedInTheNewFile) {
  Init("news");
  const fs::path file = site() / "news" / "KQ_Counter" / "derediz.mdb";
  Serve();
  int visitor = 0;
  const long first = CountedTotal(Get("/news/KQ_Counter/Default", VisitorAddress(visitor++)));
  ASSERT_GT(first, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // More counts on the old file, then a fresh one in its place.
    for (int i = 0; i < 5; ++i) Get("/news/KQ_Counter/Default", VisitorAddress(visitor++));
    const fs::path spare = base_ / ("spare" + std::to_string(round));
    fs::create_directories(spare);
    ASSERT_EQ(Command({"init", spare.string()}).exit_code, 0);
    fs::rename(spare / "KQ_Counter" / "derediz.mdb", file);
    EXPECT_EQ(CountedTotal(Get("/news/KQ_Counter/Default", VisitorAddress(visitor++))), first);
  }
  StopServer();
  EXPECT_EQ(Total(site() / "news"), first);
}

}  // namespace
}  // namespace kq::e2e
