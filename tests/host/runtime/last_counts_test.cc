#include "host/runtime/last_counts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "host/ado/ado.h"
#include "host/ado/ado_fixture.h"
#include "host/core/error.h"
#include "host/site/site_fixture.h"

namespace kq::web {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits, for at most 10 s, until `done`.
bool WaitFor(const std::function<bool()>& done) {
  const auto until = steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A form that writes TOTAL as "counts.txt", padded to 64 KiB for an odd
// TOTAL so that a file read while half written would show it, and today's
// count with a label in GB2312 as "label.html".
std::shared_ptr<const LastCountsForm> Form() {
  auto form = std::make_shared<LastCountsForm>();
  form->connection_text = [](std::string_view folder) {
    return ado::testing::ConnectionTextFor(folder);
  };
  form->page_read = "Select TODAY,TOTAL From PAGE_TB Where PAGENAME = 'default.asp'";
  form->files = [](const RegionalSettings& regional, const KnownVisitorForm::Row& page) {
    const int64_t total = page.at(1).AsInt();
    std::string counts = std::to_string(total) + "|";
    counts.append(total % 2 ? 65536 : 4, 'x');
    counts.append("|end");
    return std::vector<LastCountsForm::File>{
        {"counts.txt", counts, false}, {"label.html", "今日 " + regional.Text(page.at(0)), true}};
  };
  return form;
}

class LastCountsTest : public ::testing::Test, public testing::SiteFixture {
 protected:
  LastCountsTest() { folder_ = (root() / "KQ_Counter").string(); }

  // Commits new counts, as a unit of work that counted does.
  void Count(int64_t today, int64_t total) {
    auto work = provider_.BeginWork(ado::AccessMode::kWrite);
    ado::Recordset rs(work);
    rs.Open("Select * From PAGE_TB", ado::testing::ConnectionTextFor(folder_));
    rs["TODAY"] = Value(today);
    rs["TOTAL"] = Value(total);
    rs.Update();
    rs.Close();
    work->Commit();
  }
  std::string Counts() const { return Read(fs::path(folder_) / "counts.txt"); }
  static std::string CountsOf(int64_t total) {
    return std::to_string(total) + "|" + std::string(total % 2 ? 65536 : 4, 'x') + "|end";
  }

  std::string folder_;
  MemoryLog log_;
};

TEST_F(LastCountsTest, ManyCountsInASecondAreWrittenOnceOrTwiceAndTheLastWithinAboutASecond) {
  LastCounts writer(provider_, regional_, Charset::kGb2312, log_);
  const auto form = Form();
  for (int64_t total = 1; total <= 40; ++total) {
    Count(total, total);
    writer.Counted(form, folder_);
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto last = steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return Counts() == CountsOf(40); }));
  const auto seconds = std::chrono::duration<double>(steady_clock::now() - last).count();
  EXPECT_LT(seconds, 2.5);
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_GE(writer.writes(), 1u);
  EXPECT_LE(writer.writes(), 2u);
  EXPECT_EQ(Read(fs::path(folder_) / "label.html"), "\xbd\xf1\xc8\xd5 40");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LastCountsTest, AReaderSeesOnlyWholeFiles) {
  LastCounts writer(provider_, regional_, Charset::kGb2312, log_, milliseconds(0));
  const auto form = Form();
  Count(0, 0);
  writer.Counted(form, folder_);
  ASSERT_TRUE(WaitFor([&] { return Counts() == CountsOf(0); }));
  std::atomic<bool> done{false};
  int torn = 0, reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string counts = Counts();
      const size_t bar = counts.find('|');
      ++reads;
      if (bar == std::string::npos || counts != CountsOf(std::stoll(counts.substr(0, bar)))) {
        ++torn;
      }
    }
  });
  for (int64_t total = 1; total <= 200; ++total) {
    Count(total, total);
    writer.Counted(form, folder_);
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(WaitFor([&] { return Counts() == CountsOf(200); }));
  done.store(true);
  reader.join();
  EXPECT_GT(writer.writes(), 10u);
  EXPECT_GT(reads, 10);
  EXPECT_EQ(torn, 0);
}

TEST_F(LastCountsTest, StoppingWritesWhatIsMarkedAtOnce) {
  const auto form = Form();
  {
    LastCounts writer(provider_, regional_, Charset::kGb2312, log_, std::chrono::hours(1));
    Count(1, 1);
    writer.Counted(form, folder_);
    ASSERT_TRUE(WaitFor([&] { return writer.writes() == 1; }));
    Count(2, 2);
    writer.Counted(form, folder_);
  }
  EXPECT_EQ(Counts(), CountsOf(2));
}

// No link on the way leads a write out of the counter's folder, and a link
// in the folder is replaced, never written through.
TEST_F(LastCountsTest, LinksLeadNoWriteOutOfTheFolder) {
  const fs::path outside = root().parent_path() / (root().filename().string() + "-outside");
  fs::create_directories(outside);
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{outside};
  const std::vector<LastCountsForm::File> files = {{"counts.txt", "new", false}};
  const fs::path folder(folder_);
  std::ofstream(outside / "target") << "kept";

  // A link at the file's name: replaced by the file, readable by all
  // whatever the umask.
  fs::create_symlink(outside / "target", folder / "counts.txt");
  const mode_t umask = ::umask(077);
  WriteLastCountsFiles(folder_, files, Charset::kUtf8);
  ::umask(umask);
  EXPECT_FALSE(fs::is_symlink(folder / "counts.txt"));
  EXPECT_EQ(fs::status(folder / "counts.txt").permissions(), fs::perms(0644));
  EXPECT_EQ(Read(folder / "counts.txt"), "new");
  EXPECT_EQ(Read(outside / "target"), "kept");

  // A link at the temporary file's name: refused.
  const fs::path temporary = folder / (".counts.txt." + std::to_string(::getpid()));
  fs::create_symlink(outside / "target", temporary);
  EXPECT_THROW(WriteLastCountsFiles(folder_, files, Charset::kUtf8), Error);
  EXPECT_EQ(Read(outside / "target"), "kept");
  fs::remove(temporary);

  // The folder swapped for a link to another: nothing written there, by
  // the function or by the writer, which says so in the log.
  fs::rename(folder, root() / "KQ_Counter.real");
  fs::create_symlink(outside, folder);
  EXPECT_THROW(WriteLastCountsFiles(folder_, files, Charset::kUtf8), Error);
  {
    LastCounts writer(provider_, regional_, Charset::kGb2312, log_);
    writer.Counted(Form(), folder_);
  }
  EXPECT_FALSE(fs::exists(outside / "counts.txt"));
  EXPECT_FALSE(fs::exists(outside / "label.html"));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find("were not written"), std::string::npos) << log_.lines()[0];
  fs::remove(folder);
  fs::rename(root() / "KQ_Counter.real", folder);
}

}  // namespace
}  // namespace kq::web
