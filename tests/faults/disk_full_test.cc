// The database on a tiny tmpfs that runs full: each visit that cannot be
// written fails with the error page and leaves nothing of itself, the file
// stays intact, and counting resumes, without a restart, once space is
// freed. Mounting needs root (CAP_SYS_ADMIN); elsewhere the test is skipped,
// saying so.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "faults/counter_site.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kq-tmpfs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mount_point_ = pattern;
    if (::mount("kq-tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=512k") != 0) {
      const int error = errno;
      fs::remove(mount_point_);
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(error);
    }
    mounted_ = true;
    site_ = std::make_unique<CounterSite>(Date::FromYmd(2026, 1, 1), mount_point_);
  }

  void TearDown() override {
    site_.reset();
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove(mount_point_, ignored);
  }

  // Fills what is left of the file system with a file.
  void Fill() {
    std::ofstream filler(mount_point_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
           filler.flush()) {
    }
  }

  fs::path mount_point_;
  bool mounted_ = false;
  std::unique_ptr<CounterSite> site_;
};

TEST_F(DiskFullTest, AFullDiskFailsVisitsWholeAndCountingResumesOnceFreed) {
  auto host = site_->MakeHost(site_->engine());
  ASSERT_EQ(host->Get("/KQ_Counter/Default", "10.9.0.1").status, 200);
  Fill();
  int failed = 0, counted = 0;
  for (int i = 2; i < 200 && failed < 3; ++i) {
    const std::string before = site_->State();
    const auto reply = host->Get("/KQ_Counter/Default", "10.9.0." + std::to_string(i));
    SCOPED_TRACE("visitor " + std::to_string(i));
    if (reply.status == 200) {
      ++counted;
      continue;
    }
    ++failed;
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(site_->State(), before) << "a visit that failed left part of itself";
    EXPECT_EQ(site_->IntegrityCheck(), "ok");
  }
  ASSERT_GT(failed, 0) << "the disk never ran full";

  fs::remove(mount_point_ / "filler");
  const std::string before = site_->State();
  const auto reply = host->Get("/KQ_Counter/Default", "10.9.1.1");
  EXPECT_EQ(reply.status, 200) << "counting did not resume once space was freed";
  EXPECT_NE(site_->State(), before);
  EXPECT_NE(site_->State().find("10.9.1.1"), std::string::npos);
  EXPECT_EQ(site_->IntegrityCheck(), "ok");
  std::printf("[ faults   ] full disk: %d visits counted in the last space, %d failed whole\n",
              counted, failed);
}

}  // namespace
}  // namespace kq::testing
