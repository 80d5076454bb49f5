// Replays every seed and every kept crash input of the fuzz targets through
// their entry functions (fuzz/<name>_fuzz.cc, built here with the ordinary
// compiler and sanitizers), so that a fixed crash stays fixed without a
// fuzzer. A broken property aborts, which fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_site.h"

extern "C" {
int kq_fuzz_access_sql(const uint8_t* data, size_t size);
int kq_fuzz_counter_rows(const uint8_t* data, size_t size);
int kq_fuzz_address(const uint8_t* data, size_t size);
int kq_fuzz_forwarded(const uint8_t* data, size_t size);
int kq_fuzz_gb2312(const uint8_t* data, size_t size);
int kq_fuzz_html_escape(const uint8_t* data, size_t size);
int kq_fuzz_http_request(const uint8_t* data, size_t size);
int kq_fuzz_session_cookie(const uint8_t* data, size_t size);
int kq_fuzz_static_path(const uint8_t* data, size_t size);
}

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"access_sql", kq_fuzz_access_sql},
    {"counter_rows", kq_fuzz_counter_rows},
    {"address", kq_fuzz_address},
    {"forwarded", kq_fuzz_forwarded},
    {"gb2312", kq_fuzz_gb2312},
    {"html_escape", kq_fuzz_html_escape},
    {"http_request", kq_fuzz_http_request},
    {"session_cookie", kq_fuzz_session_cookie},
    {"static_path", kq_fuzz_static_path},
};

// How gtest names a target in its listings.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

const fs::path kFuzzDir = KQ_FUZZ_DIR;

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class ReplayTest : public ::testing::TestWithParam<Target> {};

TEST_P(ReplayTest, SeedsAndRegressionInputsPass) {
  const Target& target = GetParam();
  const auto seeds = FilesIn(kFuzzDir / "corpus" / target.name);
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << target.name;
  auto inputs = seeds;
  for (const auto& file : FilesIn(kFuzzDir / "regressions" / target.name)) inputs.push_back(file);
  for (const fs::path& file : inputs) {
    SCOPED_TRACE(file.string());
    const std::string bytes = kq::testing::ReadText(file);
    EXPECT_EQ(target.entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, ReplayTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// Every fuzz target is replayed here, and every corpus belongs to one.
TEST(ReplayTargets, ListEveryFuzzTarget) {
  std::set<std::string> listed, sources, corpora;
  for (const Target& t : kTargets) listed.insert(t.name);
  for (const auto& entry : fs::directory_iterator(kFuzzDir)) {
    const std::string file = entry.path().filename().string();
    if (file.ends_with("_fuzz.cc")) sources.insert(file.substr(0, file.size() - 8));
  }
  for (const auto& entry : fs::directory_iterator(kFuzzDir / "corpus")) {
    corpora.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, sources);
  EXPECT_EQ(listed, corpora);
}

}  // namespace
