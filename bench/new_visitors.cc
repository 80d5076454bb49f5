// kq_bench_new_visitors: the load client of the benchmarks for what wrk
// cannot do.
//
//   --mode visitors (default): every request is a NEW visitor. Each request
//     opens its own connection bound to a distinct source address of
//     127.0.0.0/8 (from 127.1.0.0 + --address-offset upward), sends one plain
//     call, and checks the 200 and the snippet's counts. Before and after the
//     load one call from 127.0.0.1 reads the total; the run is exact when the
//     total rose by the number of requests that succeeded and the snippets'
//     totals are exactly the numbers in between, each once.
//   --mode cookies: every request carries a distinct invented session cookie
//     (KQSESSIONID=<32 hex digits>) on keep-alive connections from 127.0.0.1.
//
// --port takes one port or several, comma-separated: server processes on one
// site folder; request i goes to the i-th port in turn (the totals are read
// on the first), so the run is exact only when the processes together are.
//
// --connections N requests run at once, --count bounds the requests and
// --seconds the time. Prints one line of key=value pairs (visits, failed,
// seconds, rate, p50_us, p99_us, total_before, total_after, exact) and exits
// 0 only when nothing failed (and, for visitors, the count is exact).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_http.h"

namespace {

using kq::bench::BenchConnection;
using kq::bench::ParseSnippet;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kIoTimeout{10000};
constexpr uint32_t kFirstVisitor = 0x7F010000;  // 127.1.0.0
constexpr uint32_t kLastAddress = 0x7FFFFFFE;   // 127.255.255.254

struct Options {
  std::vector<uint16_t> ports;
  uint16_t port = 0;  // the first
  std::string path = "/KQ_Counter/Default";
  std::string mode = "visitors";
  unsigned connections = 64;
  uint64_t count = 10000;
  double seconds = 60;
  uint64_t address_offset = 0;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "kq_bench_new_visitors: %s\n"
               "usage: kq_bench_new_visitors --port P[,P...] [--mode visitors|cookies] "
               "[--connections N] [--count N] [--seconds S] [--address-offset K] [--path P]\n",
               why);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(("no value for " + arg).c_str());
    const char* v = argv[++i];
    if (arg == "--port") {
      for (char* p = const_cast<char*>(v); *p != '\0';) {
        char* end = nullptr;
        const unsigned long port = std::strtoul(p, &end, 10);
        if (end == p || port == 0 || port > 65535 || (*end != '\0' && *end != ',')) {
          Usage("--port is a port or a comma-separated list of ports");
        }
        o.ports.push_back(static_cast<uint16_t>(port));
        p = *end == ',' ? end + 1 : end;
      }
      if (!o.ports.empty()) o.port = o.ports.front();
    } else if (arg == "--path") {
      o.path = v;
    } else if (arg == "--mode") {
      o.mode = v;
    } else if (arg == "--connections") {
      o.connections = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--count") {
      o.count = std::strtoull(v, nullptr, 10);
    } else if (arg == "--seconds") {
      o.seconds = std::strtod(v, nullptr);
    } else if (arg == "--address-offset") {
      o.address_offset = std::strtoull(v, nullptr, 10);
    } else {
      Usage(("unknown option " + arg).c_str());
    }
  }
  if (o.port == 0) Usage("--port is needed");
  if (o.mode != "visitors" && o.mode != "cookies") Usage("--mode is visitors or cookies");
  if (o.connections == 0 || o.connections > 4096) Usage("--connections is 1..4096");
  if (o.seconds <= 0 || o.seconds > 3600) Usage("--seconds is in (0, 3600]");
  if (o.mode == "visitors" && kFirstVisitor + o.address_offset + o.count > kLastAddress) {
    Usage("--address-offset + --count leave 127.0.0.0/8");
  }
  return o;
}

std::string AddressText(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::string Request(const std::string& path, bool close, const std::string& cookie) {
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!cookie.empty()) text += "Cookie: KQSESSIONID=" + cookie + "\r\n";
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

// A plain call from 127.0.0.1 on a new connection: the total it shows.
std::optional<int64_t> ReadTotal(const Options& o) {
  BenchConnection c;
  if (!c.Connect(o.port, "127.0.0.1", kIoTimeout) || !c.Send(Request(o.path, true, ""))) {
    return std::nullopt;
  }
  auto r = c.Read(kIoTimeout);
  if (!r || r->status != 200) return std::nullopt;
  auto counts = ParseSnippet(r->body);
  if (!counts) return std::nullopt;
  return counts->total;
}

struct Shared {
  Shared(const Options& o, Clock::time_point d) : options(o), deadline(d) {}
  const Options& options;
  const Clock::time_point deadline;
  std::atomic<uint64_t> next{0};
  std::mutex mutex;
  std::vector<int64_t> totals;      // snippet totals of the new visitors
  std::vector<uint32_t> latencies;  // µs, every request that succeeded
  uint64_t failed = 0;
  std::string first_error;
};

// The next request's number, or false when the count or the time is used up.
bool Take(Shared& s, uint64_t& i) {
  if (Clock::now() >= s.deadline) return false;
  i = s.next.fetch_add(1);
  return i < s.options.count;
}

void Record(Shared& s, std::vector<int64_t>& totals, std::vector<uint32_t>& latencies,
            uint64_t failed, const std::string& error) {
  std::lock_guard lock(s.mutex);
  s.totals.insert(s.totals.end(), totals.begin(), totals.end());
  s.latencies.insert(s.latencies.end(), latencies.begin(), latencies.end());
  s.failed += failed;
  if (s.first_error.empty()) s.first_error = error;
}

uint32_t Micros(Clock::time_point since) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

void VisitorLoop(Shared& s) {
  const Options& o = s.options;
  std::vector<int64_t> totals;
  std::vector<uint32_t> latencies;
  uint64_t failed = 0, i = 0;
  std::string error;
  const std::string request = Request(o.path, true, "");
  while (Take(s, i)) {
    const auto start = Clock::now();
    BenchConnection c;
    const std::string source =
        AddressText(static_cast<uint32_t>(kFirstVisitor + o.address_offset + i));
    std::optional<kq::bench::BenchResponse> r;
    const uint16_t port = o.ports[i % o.ports.size()];
    if (c.Connect(port, source, kIoTimeout) && c.Send(request)) r = c.Read(kIoTimeout);
    auto counts = r && r->status == 200 ? ParseSnippet(r->body) : std::nullopt;
    if (!counts) {
      ++failed;
      if (error.empty()) error = r ? "status " + std::to_string(r->status) : c.error();
      continue;
    }
    latencies.push_back(Micros(start));
    totals.push_back(counts->total);
  }
  Record(s, totals, latencies, failed, error);
}

// 32 hex digits, distinct for every request number, never issued by a store.
std::string InventedCookie(uint64_t i) {
  char text[33];
  std::snprintf(text, sizeof text, "%016" PRIx64 "%016" PRIx64, UINT64_C(0xbe4c0ffee0000000),
                i * UINT64_C(0x9e3779b97f4a7c15));
  return text;
}

void CookieLoop(Shared& s) {
  const Options& o = s.options;
  std::vector<int64_t> totals;
  std::vector<uint32_t> latencies;
  uint64_t failed = 0, i = 0;
  std::string error;
  BenchConnection c;
  while (Take(s, i)) {
    const auto start = Clock::now();
    if (!c.open() && !c.Connect(o.port, "127.0.0.1", kIoTimeout)) {
      ++failed;
      if (error.empty()) error = c.error();
      continue;
    }
    std::optional<kq::bench::BenchResponse> r;
    if (c.Send(Request(o.path, false, InventedCookie(i)))) r = c.Read(kIoTimeout);
    if (!r || !r->keep_alive) c.Close();
    if (!r || r->status != 200 || !ParseSnippet(r->body)) {
      ++failed;
      if (error.empty()) error = r ? "status " + std::to_string(r->status) : c.error();
      continue;
    }
    latencies.push_back(Micros(start));
  }
  Record(s, totals, latencies, failed, error);
}

uint32_t Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const bool visitors = o.mode == "visitors";
  std::optional<int64_t> before;
  if (visitors && !(before = ReadTotal(o))) {
    std::fprintf(stderr, "kq_bench_new_visitors: cannot read the total before the load\n");
    return 1;
  }

  Shared s(o, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.seconds)));
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.connections; ++t) {
    threads.emplace_back(visitors ? VisitorLoop : CookieLoop, std::ref(s));
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  const uint64_t done = s.latencies.size();
  bool exact = true;
  std::optional<int64_t> after;
  if (visitors) {
    after = ReadTotal(o);
    std::sort(s.totals.begin(), s.totals.end());
    exact = after && *after - *before == static_cast<int64_t>(done);
    for (size_t k = 0; exact && k < s.totals.size(); ++k) {
      exact = s.totals[k] == *before + 1 + static_cast<int64_t>(k);
    }
  }
  const uint32_t p50 = Percentile(s.latencies, 0.50), p99 = Percentile(s.latencies, 0.99);
  std::printf("mode=%s visits=%" PRIu64 " failed=%" PRIu64
              " seconds=%.3f rate=%.1f p50_us=%u "
              "p99_us=%u total_before=%" PRId64 " total_after=%" PRId64 " exact=%s\n",
              o.mode.c_str(), done, s.failed, seconds, static_cast<double>(done) / seconds, p50,
              p99, before.value_or(-1), after.value_or(-1), exact ? "yes" : "no");
  if (s.failed > 0) std::fprintf(stderr, "first failure: %s\n", s.first_error.c_str());
  return s.failed == 0 && exact ? 0 : 1;
}
