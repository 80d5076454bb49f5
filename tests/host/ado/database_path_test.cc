// The way to a database file: a file reached through a symbolic link is never
// opened, whether the link is there when the file is found or is swapped in
// for a folder of the path between that and the open. Another database of
// the same password outside the folder (another site's counter) is never
// read or counted; the folder's own file is used again once the link is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "ado_fixture.h"
#include "host/files/open_without_links.h"
#include "host/pool/connection_pool.h"
#include "support/forwarding_engine.h"

namespace kq::ado::testing {
namespace {

namespace fs = std::filesystem;

// Runs `before_open` before each open of a database file.
class HookedEngine : public kq::testing::ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  std::function<void()> before_open;
  std::unique_ptr<EngineConnection> Connect(const std::string& path,
                                            const std::string& password) override {
    if (before_open) before_open();
    return ForwardingEngine::Connect(path, password);
  }
};

// Swaps two names at once, as a writer of the site tree can.
void Exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << std::strerror(errno);
}

class DatabasePathTest : public ::testing::Test {
 protected:
  DatabasePathTest() {
    fs::create_directories(folder());
    fs::create_directories(outside_.path() / "KQ_Counter");
    CreateCounterDatabase(*engine_, folder() / "derediz.mdb");
    CreateCounterDatabase(*engine_, outside_file());
    // Beside the folder: a link to the other counter's folder, to swap in.
    fs::create_directory_symlink(outside_.path() / "KQ_Counter", site_.path() / "link");
  }

  fs::path folder() const { return site_.path() / "KQ_Counter"; }
  fs::path outside_file() const { return outside_.path() / "KQ_Counter" / "derediz.mdb"; }

  // Counts a new visitor through a provider of its own (so the file is
  // opened anew); the error's code, or nullopt when it was counted.
  std::optional<ErrorCode> Count(const fs::path& at, const std::string& ip) {
    Provider provider(regional_, hooked_);
    try {
      auto work = provider.BeginWork(AccessMode::kWrite);
      Recordset rs(work);
      rs.CursorType = adOpenStatic;
      rs.LockType = adLockOptimistic;
      rs.Open("Select * From TEMP_TB", ConnectionTextFor(at));
      rs.AddNew();
      rs.SetField("IP", ip);
      rs.SetField("VDATE", Date::FromYmd(2026, 12, 24));
      rs.SetField("VTIME", TimeOfDay::FromHms(3, 0, 0));
      rs.Update();
      rs.Close();
      work->Commit();
      return std::nullopt;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos) << e.what();
      return e.code();
    }
  }

  // Visitor rows of a file, read by an engine of its own.
  int64_t Rows(const fs::path& file) {
    sqlcipher::SqlCipherEngine other;
    auto statement =
        other.Connect(file.string(), kPassword)->Prepare("SELECT count(*) FROM TEMP_TB");
    EXPECT_TRUE(statement->Step());
    return statement->Column(0).AsInt();
  }

  TempDir site_, outside_;
  RegionalSettings regional_ = RegionalSettings::Create();
  std::shared_ptr<sqlcipher::SqlCipherEngine> engine_ =
      std::make_shared<sqlcipher::SqlCipherEngine>();
  std::shared_ptr<HookedEngine> hooked_ = std::make_shared<HookedEngine>(engine_);
};

TEST_F(DatabasePathTest, AFileReachedThroughALinkIsRefused) {
  // The folder a link, or the file itself a link to the other file.
  EXPECT_EQ(Count(site_.path() / "link", "192.0.2.1"), ErrorCode::kAccessDenied);
  const fs::path linked = site_.path() / "linked";
  fs::create_directory(linked);
  fs::create_symlink(outside_file(), linked / "derediz.mdb");
  EXPECT_EQ(Count(linked, "192.0.2.2"), ErrorCode::kAccessDenied);
  // The known visitors' read of the counts alike.
  Provider provider(regional_, engine_);
  ExpectError(ErrorCode::kAccessDenied, [&] {
    provider.ReadFile(ConnectionTextFor(site_.path() / "link"), [](PooledConnection&) {});
  });
  // A link beside the file changes nothing of the file's own folder.
  EXPECT_EQ(Count(folder(), "192.0.2.3"), std::nullopt);
  EXPECT_EQ(Rows(outside_file()), 0);
  EXPECT_EQ(Rows(folder() / "derediz.mdb"), 1);
}

// The folder is found without a link, then swapped for one just before the
// engine opens the file at its path: the way is not the one found, and the
// file beyond the link is refused without being opened at all (closing any
// descriptor of it would drop the locks this process may hold on it).
TEST_F(DatabasePathTest, AFolderSwappedForALinkBeforeTheOpenIsRefused) {
  const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, outside_file().c_str(), IN_OPEN), 0);
  hooked_->before_open = [&] { Exchange(folder(), site_.path() / "link"); };
  EXPECT_EQ(Count(folder(), "192.0.2.1"), ErrorCode::kBusy);
  hooked_->before_open = nullptr;
  alignas(inotify_event) char events[4096];
  EXPECT_LE(::read(opens, events, sizeof events), 0) << "the file beyond the link was opened";
  ::close(opens);
  EXPECT_EQ(Rows(outside_file()), 0);
  // With the folder back, it is counted as before.
  Exchange(folder(), site_.path() / "link");
  EXPECT_EQ(Count(folder(), "192.0.2.2"), std::nullopt);
  EXPECT_EQ(Rows(folder() / "derediz.mdb"), 1);
  EXPECT_EQ(Rows(outside_file()), 0);
}

// The same swap by another thread, back and forth while visitors arrive:
// each visitor is counted in the folder's own file or refused, never in the
// other one.
TEST_F(DatabasePathTest, AFolderSwappedBackAndForthIsNeverLeftForTheOtherFile) {
  std::atomic<bool> done{false};
  std::jthread swapper([&] {
    while (!done.load()) Exchange(folder(), site_.path() / "link");
  });
  int counted = 0;
  for (int i = 0; i < 300; ++i) {
    if (!Count(folder(), "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))) {
      ++counted;
    }
  }
  done = true;
  swapper.join();
  if (fs::is_symlink(folder())) Exchange(folder(), site_.path() / "link");
  EXPECT_EQ(Rows(outside_file()), 0);
  EXPECT_EQ(Rows(folder() / "derediz.mdb"), counted);
}

// Both ways of finding a path without links: by the kernel, and by a walk
// where the kernel cannot.
TEST_F(DatabasePathTest, APathWithALinkOnTheWayIsNotOpened) {
  const fs::path real = site_.path() / "a" / "b";
  fs::create_directories(real);
  { std::ofstream(real / "f") << "x"; }
  fs::create_directory_symlink(real, site_.path() / "to_b");
  fs::create_symlink(real / "f", real / "to_f");
  struct Case {
    fs::path path;
    int error;  // 0: found
  };
  const Case cases[] = {
      {real / "f", 0},
      {site_.path() / "a" / "." / "b" / ".." / "b" / "f", 0},
      {site_.path() / "to_b" / "f", ELOOP},
      {real / "to_f", ELOOP},
      {real / "g", ENOENT},
      {real / "f" / "g", ENOTDIR},
  };
  for (const bool by_kernel : {true, false}) {
    for (const Case& c : cases) {
      errno = 0;
      const int fd = OpenWithoutLinks(c.path.string(), by_kernel);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.path << (by_kernel ? " (kernel)" : " (walk)");
    }
  }
}

// Finding the file again while a unit of work holds its lock keeps the lock:
// another process still sees it.
TEST_F(DatabasePathTest, FindingTheFileKeepsTheLocksHeld) {
  Provider provider(regional_, engine_);
  auto reader = provider.BeginWork(AccessMode::kRead);
  Recordset held(reader);
  held.Open("Select * From PAGE_TB", ConnectionTextFor(folder()));
  for (int i = 0; i < 3; ++i) {
    auto work = provider.BeginWork(AccessMode::kRead);
    Recordset rs(work);
    rs.Open("Select * From PAGE_TB", ConnectionTextFor(folder()));
    work->Commit();
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open((folder() / "derediz.mdb").c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held_elsewhere =
        fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::_exit(held_elsewhere ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader's lock is gone";
  reader->Commit();
}

}  // namespace
}  // namespace kq::ado::testing
