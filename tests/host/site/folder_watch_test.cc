#include "host/site/folder_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "host/ado/ado_fixture.h"

namespace kq::web {
namespace {

namespace fs = std::filesystem;
using ado::testing::TempDir;

// A change moves the generation on for every watch of the process; within a
// scope the queue is looked at once, at its start, and after it (however
// deeply scopes nested) at every call again.
TEST(FolderWatchTest, AScopeLooksOnceAndAChangeAfterItIsSeen) {
  TempDir base;
  const FileHandle folder(::open(base.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  FolderWatch watch, other;
  ASSERT_TRUE(watch.Add(folder.get()));
  const uint64_t before = other.Generation();

  fs::create_directory(base.path() / "made before the scope");
  uint64_t in_scope = 0;
  {
    const FolderWatch::Scope scope;
    in_scope = watch.Generation();
    EXPECT_NE(in_scope, before);  // the change before the scope is seen
    fs::create_directory(base.path() / "made within it");
    {
      const FolderWatch::Scope nested;
      EXPECT_EQ(other.Generation(), in_scope);  // not looked at again
    }
    EXPECT_EQ(watch.Generation(), in_scope);
  }
  const uint64_t after = other.Generation();
  EXPECT_NE(after, in_scope);            // looked at again once the scope ended
  EXPECT_EQ(watch.Generation(), after);  // nothing since

  fs::create_directory(base.path() / "made between calls");
  EXPECT_NE(watch.Generation(), after);
}

}  // namespace
}  // namespace kq::web
