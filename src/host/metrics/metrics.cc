// See host/metrics/metrics.h.
#include "host/metrics/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kq::metrics {
namespace {

// Keeps the process's counters and writes them out as Prometheus text. Replies and errors are
// added to the shard picked for the calling thread, while commits go into two histograms that all
// threads share. Render sums the shards into local arrays, then writes one family after another,
// and asks the registered GaugeSource objects for their values under a mutex. Enum values index
// the name tables and counter arrays directly, so both must keep the same order.
constexpr std::array<std::string_view, 5> kRouteNames = {"other", "counter", "page", "statistics",
                                                         "static"};
// The statuses the server answers with; any other is counted as "other".
constexpr std::array<int, 16> kStatuses = {200, 301, 304, 400, 403, 404, 405, 408,
                                           411, 413, 414, 431, 500, 501, 503, 505};
constexpr size_t kStatusSlots = kStatuses.size() + 1;
constexpr size_t kOutcomes = 5;  // Visit, kNone (not counted) included
constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {"-", "known", "refused",
                                                                   "counted", "first-of-day"};
// ErrorCode by its value, then "unexpected" (an exception of another kind).
constexpr std::array<std::string_view, 14> kErrorKinds = {
    "invalid_argument", "type_mismatch", "division_by_zero", "no_current_row", "closed",
    "syntax",           "not_found",     "access_denied",    "busy",           "database",
    "config",           "host",          "need_write_lock",  "unexpected"};
constexpr size_t kUnexpected = kErrorKinds.size() - 1;
// These tie the last enumerator of each enum to its table's size, so a value inserted before it
// stops the build. A reordering still compiles, and the table must then be reordered by hand.
static_assert(static_cast<size_t>(ErrorCode::kNeedWriteLock) + 1 == kUnexpected);
static_assert(static_cast<size_t>(Visit::kFirstOfDay) + 1 == kOutcomes);
static_assert(static_cast<size_t>(Route::kStatic) + 1 == kRouteNames.size());

// The position in kStatuses is the slot: 404 gives 5, and 418, which is not listed, gives 16, the
// last of the 17 slots.
size_t StatusSlot(int status) {
  const auto it = std::find(kStatuses.begin(), kStatuses.end(), status);
  return static_cast<size_t>(it - kStatuses.begin());  // kStatuses.size(): other
}

// The counts of some of the threads. A thread keeps to one block, picked once,
// and adds to it with relaxed atomic adds; blocks start on cache lines of
// their own, so threads that count at once do not share a line. Render sums
// the blocks.
struct alignas(64) Shard {
  std::atomic<uint64_t> replies[kRouteNames.size()][kStatusSlots];
  std::atomic<uint64_t> outcomes[kOutcomes];
  std::atomic<uint64_t> errors[kErrorKinds.size()];
};
constexpr size_t kShards = 32;
// Zeroed at compile time, so code that runs during static initialization can already count without
// its counts being reset later.
constinit Shard g_shards[kShards]{};
constinit std::atomic<unsigned> g_next_shard{0};

Shard& ThisThreadsShard() {
  // The initializer runs once per thread, at its first count. Shards are handed out in turn, so
  // the 33rd thread shares shard 0 with the first; this is why the adds must be atomic even within
  // a shard.
  thread_local Shard& shard =
      g_shards[g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards];
  return shard;
}

void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  // Relaxed order is enough because no other data is published through a counter; only its own
  // total matters.
  counter.fetch_add(n, std::memory_order_relaxed);
}

uint64_t Read(const std::atomic<uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// A histogram of fixed bucket bounds; `sum` in units of `scale` (the
// observed values are whole numbers of them).
template <size_t N>
struct Histogram {
  // Both arrays are held by reference and must outlive the histogram; entry i of one is the label
  // of entry i of the other.
  const std::array<std::string_view, N>& bounds_text;
  const std::array<uint64_t, N>& bounds;  // in units of `scale`
  double scale;
  std::atomic<uint64_t> buckets[N + 1]{};  // not cumulative; the last: above every bound
  std::atomic<uint64_t> sum{0};

  void Observe(uint64_t value) {
    // lower_bound finds the first bound not below the value, which fits the inclusive "le" label:
    // with kUnitBounds, 4 lands in bucket 2 ("4"), 5 in bucket 3 ("8") and 65 in bucket 7, above
    // every bound.
    const size_t at =
        static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    Add(buckets[at]);
    Add(sum, value);
  }
};

constexpr std::array<std::string_view, 7> kUnitBoundsText = {"1", "2", "4", "8", "16", "32", "64"};
constexpr std::array<uint64_t, 7> kUnitBounds = {1, 2, 4, 8, 16, 32, 64};
constexpr std::array<std::string_view, 13> kSecondBoundsText = {
    "0.0005", "0.001", "0.002", "0.005", "0.01", "0.02", "0.05",
    "0.1",    "0.2",   "0.5",   "1",     "2",    "5"};
// Nanoseconds, in ascending order as the binary search in Observe needs: 500'000 is the 0.0005 s
// of the text table.
constexpr std::array<uint64_t, 13> kSecondBounds = {
    500'000,     1'000'000,   2'000'000,   5'000'000,     10'000'000,    20'000'000,   50'000'000,
    100'000'000, 200'000'000, 500'000'000, 1'000'000'000, 2'000'000'000, 5'000'000'000};

Histogram<7> g_batch_units{kUnitBoundsText, kUnitBounds, 1.0};
Histogram<13> g_commit_seconds{kSecondBoundsText, kSecondBounds, 1e-9};

struct Gauges {
  std::mutex mutex;
  std::vector<std::pair<Gauge, const std::function<double()>*>> sources;
};
// Built at first use, so a GaugeSource made during static initialization finds it ready, and it
// outlives any static source that registered with it.
Gauges& TheGauges() {
  static Gauges gauges;
  return gauges;
}

// The callbacks run with the mutex held, so a source cannot be destroyed during its read. A
// callback must therefore not create or destroy a GaugeSource, which would lock the same mutex
// again. With no source the gauge reads 0.
double ReadGauge(Gauge gauge) {
  Gauges& gauges = TheGauges();
  std::lock_guard lock(gauges.mutex);
  double total = 0;
  for (const auto& [which, read] : gauges.sources) {
    if (which == gauge) total += (*read)();
  }
  return total;
}

// to_chars gives the shortest text that reads back as the same double, whatever the locale; 32
// characters are enough for it.
std::string Number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

template <size_t N>
void RenderHistogram(std::string& out, std::string_view name, std::string_view help,
                     const Histogram<N>& histogram) {
  Family(out, name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  // The format wants running totals, while the buckets are stored apart: stored counts of 3, 0, 2
  // are written as 3, 3, 5.
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= N; ++i) {
    cumulative += Read(histogram.buckets[i]);
    const std::string_view le = i < N ? histogram.bounds_text[i] : "+Inf";
    Sample(out, bucket, "le=\"" + std::string(le) + "\"", cumulative);
  }
  out.append(name).append("_sum ");
  out.append(Number(static_cast<double>(Read(histogram.sum)) * histogram.scale)).append("\n");
  // Taken from the same bucket reads, so the count equals the +Inf bucket even while others
  // observe; the sum is read separately and may include a later observation.
  Sample(out, std::string(name) + "_count", "", cumulative);
}

}  // namespace

void CountReply(Route route, int status, Visit visit) noexcept {
  Shard& shard = ThisThreadsShard();
  Add(shard.replies[static_cast<size_t>(route)][StatusSlot(status)]);
  // Slot 0 stays at zero, and Render does not write it.
  if (visit != Visit::kNone) Add(shard.outcomes[static_cast<size_t>(visit)]);
}

void CountError(ErrorCode code) noexcept {
  // A code past the table is clamped to the last slot instead of indexing outside the array.
  Add(ThisThreadsShard().errors[std::min(static_cast<size_t>(code), kUnexpected)]);
}

void CountError(const std::exception& e) noexcept {
  // The pointer form of the cast gives null for another type instead of throwing, which would end
  // the process in a noexcept function.
  if (const auto* error = dynamic_cast<const Error*>(&e)) return CountError(error->code());
  CountUnexpectedError();
}

void CountUnexpectedError() noexcept { Add(ThisThreadsShard().errors[kUnexpected]); }

void ObserveCommit(int units, std::chrono::steady_clock::duration took) noexcept {
  // Negative input becomes 0 before the cast; -1 would otherwise turn into 2^64 - 1 and land in
  // the top bucket.
  g_batch_units.Observe(static_cast<uint64_t>(std::max(units, 0)));
  g_commit_seconds.Observe(static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count())));
}

GaugeSource::GaugeSource(Gauge gauge, std::function<double()> read)
    : gauge_(gauge), read_(std::move(read)) {
  Gauges& gauges = TheGauges();
  std::lock_guard lock(gauges.mutex);
  // The registry keeps the address of read_, so the object must stay where it is. Registering
  // comes last because another thread may call read_ as soon as the lock is released.
  gauges.sources.emplace_back(gauge_, &read_);
}

// Waits for a rendering that is reading gauges; once the entry is gone, read_ can be destroyed.
// Matching by address leaves other sources of the same gauge in place.
GaugeSource::~GaugeSource() {
  Gauges& gauges = TheGauges();
  std::lock_guard lock(gauges.mutex);
  std::erase_if(gauges.sources, [this](const auto& source) { return source.second == &read_; });
}

std::string Render() {
  uint64_t replies[kRouteNames.size()][kStatusSlots] = {};
  uint64_t outcomes[kOutcomes] = {};
  uint64_t errors[kErrorKinds.size()] = {};
  for (const Shard& shard : g_shards) {
    for (size_t r = 0; r < kRouteNames.size(); ++r) {
      for (size_t s = 0; s < kStatusSlots; ++s) replies[r][s] += Read(shard.replies[r][s]);
    }
    for (size_t o = 0; o < kOutcomes; ++o) outcomes[o] += Read(shard.outcomes[o]);
    for (size_t e = 0; e < kErrorKinds.size(); ++e) errors[e] += Read(shard.errors[e]);
  }

  std::string out;
  out.reserve(8192);
  constexpr std::string_view kRequests = "kq_counter_requests_total";
  Family(out, kRequests, "counter",
         "Replies of the public listener, by route (counter, page, statistics, static, other) "
         "and status.");
  uint64_t busy = 0;
  for (size_t r = 0; r < kRouteNames.size(); ++r) {
    for (size_t s = 0; s < kStatusSlots; ++s) {
      // A route and status pair appears only after its first reply, which spares the output up to
      // 85 series, mostly zeros. Outcomes and error kinds below are written even at zero.
      if (replies[r][s] == 0) continue;
      const std::string status = s < kStatuses.size() ? std::to_string(kStatuses[s]) : "other";
      Sample(out, kRequests,
             "route=\"" + std::string(kRouteNames[r]) + "\",status=\"" + status + "\"",
             replies[r][s]);
      // The bounds test comes first because the "other" slot has no entry in kStatuses.
      if (s < kStatuses.size() && kStatuses[s] == 503) busy += replies[r][s];
    }
  }

  constexpr std::string_view kVisits = "kq_counter_visits_total";
  Family(out, kVisits, "counter",
         "Requests of the counter by what it did for them, as the access log's last field: "
         "counted, first-of-day (counted, and earlier days' visitors cleared), known (counted "
         "today already), refused.");
  for (Visit visit : {Visit::kCounted, Visit::kFirstOfDay, Visit::kKnown, Visit::kRefused}) {
    const auto at = static_cast<size_t>(visit);
    Sample(out, kVisits, "outcome=\"" + std::string(kOutcomeNames[at]) + "\"", outcomes[at]);
  }

  constexpr std::string_view kBusy = "kq_counter_busy_answers_total";
  Family(out, kBusy, "counter",
         "Replies of 503 (busy): the database's write lock stayed taken, or max_statistics_pages "
         "were being made or sent.");
  Sample(out, kBusy, "", busy);

  constexpr std::string_view kErrors = "kq_counter_errors_total";
  Family(out, kErrors, "counter",
         "Failures that ended a request's work, by kind (unexpected: not one of the counter's "
         "own errors).");
  for (size_t e = 0; e < kErrorKinds.size(); ++e) {
    Sample(out, kErrors, "kind=\"" + std::string(kErrorKinds[e]) + "\"", errors[e]);
  }

  RenderHistogram(out, "kq_counter_write_batch_units",
                  "Units of work (counted visits, mostly) that shared one commit.", g_batch_units);
  RenderHistogram(out, "kq_counter_commit_duration_seconds",
                  "How long each commit of a write batch took, its sync to disk included.",
                  g_commit_seconds);

  Family(out, "kq_counter_sessions", "gauge", "Sessions held.");
  // Written by hand because Sample takes whole numbers and a gauge is a double.
  out.append("kq_counter_sessions ").append(Number(ReadGauge(Gauge::kSessions))).append("\n");
  Family(out, "kq_counter_connections", "gauge", "Connections of the public listener open.");
  out.append("kq_counter_connections ").append(Number(ReadGauge(Gauge::kConnections))).append("\n");

  Family(out, "kq_counter_build_info", "gauge", "The running build; always 1.");
  // KQ_VERSION must be a string literal, as it is joined to its neighbours at compile time.
  Sample(out, "kq_counter_build_info", "version=\"" KQ_VERSION "\"", 1);
  return out;
}

}  // namespace kq::metrics
