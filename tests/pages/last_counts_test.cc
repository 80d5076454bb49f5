// The files of the latest counts: the snippet exactly as a known visitor's
// include gets it and the counts as JSON, made from the page row the writer
// reads after a count, on every engine.
#include "pages/last_counts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/logs/log.h"
#include "host/runtime/last_counts.h"
#include "pages/counter_fixture.h"
#include "pages/default.h"

namespace kq::testing {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct NoLog final : web::LogSink {
  void Line(std::string_view /*line*/) override {}
};

TEST(LastCountsFilesTest, EachFileIsTheKnownVisitorsAnswerInItsForm) {
  const RegionalSettings regional = RegionalSettings::Create();
  const auto known = pages::KnownVisitorFormFor(kTestPassword);
  struct Case {
    Value today, total;
    const char* json;
  } cases[] = {
      {Value(int64_t{3}), Value(int64_t{12}), R"({"today":3,"total":12,"counted":false})"},
      {Value(int64_t{0}), Value(int64_t{0}), R"({"today":0,"total":0,"counted":false})"},
      {Value(int64_t{1}), Value(int64_t{9876543210}),
       R"({"today":1,"total":9876543210,"counted":false})"},
      {Value(), Value(int64_t{5}), R"({"today":null,"total":5,"counted":false})"},
  };
  for (const Case& c : cases) {
    const auto files = pages::LastCountsFiles(regional, c.today, c.total);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "last-counts.html");
    EXPECT_TRUE(files[0].in_counter_charset);
    EXPECT_EQ(files[0].bytes, known->reply(regional, {c.today, c.total, Value()}, AnswerForm{}));
    EXPECT_EQ(files[1].name, "last-counts.json");
    EXPECT_FALSE(files[1].in_counter_charset);
    EXPECT_EQ(files[1].bytes, c.json);
    EXPECT_EQ(files[1].bytes,
              known->reply(regional, {c.today, c.total, Value()}, AnswerForm{"json", ""}));
    // The badge the image form gives a peek of the same counts.
    EXPECT_EQ(files[2].name, "last-counts.svg");
    EXPECT_FALSE(files[2].in_counter_charset);
    EXPECT_EQ(files[2].bytes,
              known->reply(regional, {c.today, c.total, Value()}, AnswerForm{"svg", ""}));
  }
}

class LastCountsPagesTest : public CounterFixture {};

// After two counts, the writer reads the counter's own page row through the
// form (a database file, or this folder's schema on PostgreSQL) and leaves
// the counts in the counter's folder, the snippet in GB2312 as the counter
// URL sends it.
TEST_P(LastCountsPagesTest, WriterLeavesTheCountsOfTheFolder) {
  const Instant now = At(2026, 12, 22, 10);
  SetPageRow({{"TOTAL", Value(int64_t{40})}});
  ASSERT_FALSE(Visit("192.0.2.1", now).error);
  ASSERT_FALSE(Visit("192.0.2.2", now).error);
  NoLog log;
  {
    web::LastCounts writer(*provider_, regional_, Charset::kGb2312, log);
    writer.Counted(pages::LastCountsFormFor(kTestPassword), folder_.string());
  }
  EXPECT_EQ(ReadFile(folder_ / "last-counts.json"), R"({"today":2,"total":42,"counted":false})");
  std::string snippet;
  AppendEncoded(Charset::kGb2312, Visit("192.0.2.1", now).body, snippet);
  EXPECT_EQ(ReadFile(folder_ / "last-counts.html"), snippet);
}

KQ_ON_EVERY_ENGINE(LastCountsPagesTest);

}  // namespace
}  // namespace kq::testing
