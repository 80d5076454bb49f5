// The metrics text: the histograms' buckets hold what is at most their
// bound, cumulatively, and a status outside the fixed set goes to "other".
// The registry is the process's: each case reads what it added.
#include "host/metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace kq::metrics {
namespace {

// The value of the sample line that starts with `series` followed by a blank.
double Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

TEST(MetricsTest, HistogramBucketsAreCumulativeAndIncludeTheirBound) {
  const std::string before = Render();
  using std::chrono::microseconds;
  ObserveCommit(1, microseconds(1000));        // on the bounds 1 and 0.001
  ObserveCommit(3, microseconds(1001));        // just above them
  ObserveCommit(65, std::chrono::seconds(6));  // above every bound
  const std::string after = Render();
  const auto added = [&](const std::string& series) {
    return Sample(after, series) - Sample(before, series);
  };
  struct Case {
    const char* series;
    double added;
  };
  for (const Case& c : {
           Case{"kq_counter_write_batch_units_bucket{le=\"1\"}", 1},
           Case{"kq_counter_write_batch_units_bucket{le=\"2\"}", 1},
           Case{"kq_counter_write_batch_units_bucket{le=\"4\"}", 2},
           Case{"kq_counter_write_batch_units_bucket{le=\"64\"}", 2},
           Case{"kq_counter_write_batch_units_bucket{le=\"+Inf\"}", 3},
           Case{"kq_counter_write_batch_units_count", 3},
           Case{"kq_counter_write_batch_units_sum", 69},
           Case{"kq_counter_commit_duration_seconds_bucket{le=\"0.0005\"}", 0},
           Case{"kq_counter_commit_duration_seconds_bucket{le=\"0.001\"}", 1},
           Case{"kq_counter_commit_duration_seconds_bucket{le=\"0.002\"}", 2},
           Case{"kq_counter_commit_duration_seconds_bucket{le=\"5\"}", 2},
           Case{"kq_counter_commit_duration_seconds_bucket{le=\"+Inf\"}", 3},
           Case{"kq_counter_commit_duration_seconds_count", 3},
       }) {
    EXPECT_EQ(added(c.series), c.added) << c.series;
  }
  EXPECT_NEAR(added("kq_counter_commit_duration_seconds_sum"), 6.002001, 1e-9);
}

TEST(MetricsTest, RepliesAreCountedByRouteStatusAndOutcome) {
  const std::string before = Render();
  CountReply(Route::kCounter, 503, Visit::kRefused);
  CountReply(Route::kStatic, 418, Visit::kNone);
  CountError(Error(ErrorCode::kBusy, "test", "busy"));
  const std::string after = Render();
  const auto added = [&](const std::string& series) {
    return Sample(after, series) - std::max(0.0, Sample(before, series));
  };
  EXPECT_EQ(added("kq_counter_requests_total{route=\"counter\",status=\"503\"}"), 1);
  EXPECT_EQ(added("kq_counter_requests_total{route=\"static\",status=\"other\"}"), 1);
  EXPECT_EQ(added("kq_counter_busy_answers_total"), 1);
  EXPECT_EQ(added("kq_counter_visits_total{outcome=\"refused\"}"), 1);
  EXPECT_EQ(added("kq_counter_errors_total{kind=\"busy\"}"), 1);
}

}  // namespace
}  // namespace kq::metrics
