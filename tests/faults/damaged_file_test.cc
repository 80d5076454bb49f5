// A damaged database file: removed, truncated, with a byte flipped, or with a
// garbage write-ahead log beside it; and a wrong password. Each gives clear
// errors (the host's error page, kq::Error from the engine, no crash, no
// sanitizer report), and the file is never recreated, rewritten or
// re-initialised: after a failed request it holds exactly the bytes it held.
// No log line holds the password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "faults/counter_site.h"
#include "host/core/error.h"
#include "host/http/message.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kPlainCall[] = "/KQ_Counter/Default";
constexpr char kStatisticsPage[] = "/KQ_Counter/Default?WCI=VIEW";

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DamagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.Exec("UPDATE PAGE_TB SET TOTAL = 41, TODAY = 2, DATETEMP = ?1",
               {Value(Date::FromYmd(2026, 3, 5))});
    for (const char* ip : {"10.0.0.1", "10.0.0.2"}) {
      site_.Exec("INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES (?1, ?2, ?3)",
                 {Value(ip), Value(Date::FromYmd(2026, 3, 5)), Value(TimeOfDay::FromHms(9, 0, 0))});
    }
    site_.SaveCopy();
    intact_ = site_.Bytes();
  }

  // Both kinds of request, on a host started on the damaged file. Returns
  // how many succeeded; a failure must be the error page, with the file
  // left exactly as it was.
  int Requests() {
    const std::string bytes = site_.Bytes();
    const ino_t inode = Inode(site_.database());
    auto host = site_.MakeHost(site_.engine());
    int ok = 0;
    for (const char* target : {kPlainCall, kStatisticsPage}) {
      const web::HttpReply reply = host->Get(target, "198.51.100.7");
      SCOPED_TRACE(target);
      if (reply.status == 200) {
        ++ok;
        continue;
      }
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(reply.body, web::StatusReply(500).body);
      EXPECT_EQ(Inode(site_.database()), inode) << "the file was replaced";
      EXPECT_TRUE(site_.Bytes() == bytes) << "the file was rewritten";
    }
    for (const std::string& line : host->log.lines()) {
      EXPECT_EQ(line.find(kSitePassword), std::string::npos) << line;
    }
    return ok;
  }

  // A fresh engine connection cannot read the counters, with a kq::Error.
  void ExpectUnreadable() {
    try {
      site_.State();
      ADD_FAILURE() << "the damaged file was read";
    } catch (const Error& e) {
      EXPECT_NE(e.code(), ErrorCode::kNeedWriteLock) << e.what();
    }
  }

  CounterSite site_;
  std::string intact_;
};

TEST_F(DamagedFileTest, ARemovedFileIsAnErrorAndIsNotRecreated) {
  fs::remove(site_.database());
  EXPECT_EQ(Requests(), 0);
  EXPECT_FALSE(fs::exists(site_.database()));
  ExpectUnreadable();
  EXPECT_FALSE(fs::exists(site_.database())) << "opening it made a file";
}

TEST_F(DamagedFileTest, ATruncatedFileIsAnError) {
  const size_t size = intact_.size();
  // Inside the salt, inside the first page, at page ends, and into the last
  // page's checksum.
  for (size_t length : {size_t{0}, size_t{15}, size_t{16}, size_t{100}, size_t{1023}, size_t{1024},
                        size_t{1025}, size / 2, size - 1024, size - 40}) {
    SCOPED_TRACE("truncated to " + std::to_string(length) + " of " + std::to_string(size));
    site_.RestoreCopy();
    WriteBytes(site_.database(), intact_.substr(0, length));
    // A request whose pages all remain may still be served; the damage is
    // always found, and before the last page nothing can be read at all.
    const int served = Requests();
    EXPECT_NE(site_.IntegrityCheck(), "ok");
    if (length <= size - 1024) {
      EXPECT_EQ(served, 0);
      ExpectUnreadable();
      EXPECT_EQ(site_.Bytes().size(), length) << "the file was rewritten";
    }
  }
}

TEST_F(DamagedFileTest, FlippedBytesAreFoundAndNeverRewritten) {
  // Every page carries a checksum over all of it but its last 12 bytes (the
  // engine's unused tail of the reserved area: 1024-byte pages, 16 bytes of
  // IV, 20 of HMAC-SHA1, padded to 48); the first 16 bytes of the file are
  // the salt, which changes the key.
  constexpr size_t kPage = 1024, kUncheckedTail = 12;
  std::mt19937 random(20260305);
  int served = 0;
  for (int round = 0; round < 32; ++round) {
    site_.RestoreCopy();
    std::string bytes = intact_;
    const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random);
    bytes[at] = static_cast<char>(bytes[at] ^ (1 + random() % 255));
    SCOPED_TRACE("byte " + std::to_string(at) + " flipped");
    WriteBytes(site_.database(), bytes);
    // A request may still be served from the pages it reads, if none is hit.
    served += Requests();
    if (at % kPage < kPage - kUncheckedTail) {
      EXPECT_NE(site_.IntegrityCheck(), "ok") << "a flipped byte went unnoticed";
    }
  }
  std::printf("[ faults   ] 32 files with a flipped byte: %d of 64 requests served\n", served);
}

TEST_F(DamagedFileTest, AGarbageWriteAheadLogIsIgnored) {
  // What two requests leave on the intact file.
  EXPECT_EQ(Requests(), 2);
  const std::string expected = site_.State();
  std::mt19937 random(7);
  for (bool with_header_magic : {false, true}) {
    SCOPED_TRACE(with_header_magic ? "garbage after a WAL header magic" : "garbage");
    site_.RestoreCopy();
    std::string garbage(8192, '\0');
    for (char& c : garbage) c = static_cast<char>(random());
    if (with_header_magic) garbage.replace(0, 4, std::string("\x37\x7f\x06\x82", 4));
    WriteBytes(site_.database().string() + "-wal", garbage);
    // The log's checksums do not hold, so none of it is taken into the file.
    EXPECT_EQ(Requests(), 2);
    EXPECT_EQ(site_.State(), expected);
    EXPECT_EQ(site_.IntegrityCheck(), "ok");
  }
}

TEST_F(DamagedFileTest, AWrongPasswordIsRefusedAndNeverShown) {
  const std::string wrong = "not-the-password-42";
  auto host = site_.MakeHost(site_.engine(), wrong);
  for (const char* target : {kPlainCall, kStatisticsPage}) {
    const web::HttpReply reply = host->Get(target, "198.51.100.7");
    EXPECT_EQ(reply.status, 500) << target;
    EXPECT_EQ(reply.body.find(wrong), std::string::npos);
  }
  ASSERT_FALSE(host->log.lines().empty());
  for (const std::string& line : host->log.lines()) {
    EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    EXPECT_EQ(line.find(kSitePassword), std::string::npos) << line;
  }
  try {
    sqlcipher::SqlCipherEngine().Connect(site_.database().string(), wrong);
    ADD_FAILURE() << "a wrong password was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kAccessDenied);
    EXPECT_EQ(std::string(e.what()).find(wrong), std::string::npos) << e.what();
  }
  EXPECT_TRUE(site_.Bytes() == intact_) << "the file was rewritten";
  // The right password still opens it, in the same process.
  EXPECT_EQ(site_.MakeHost(site_.engine())->Get(kPlainCall, "198.51.100.7").status, 200);
}

}  // namespace
}  // namespace kq::testing
