// See serve.h: Serve puts the dispatcher and the server together.
#include "host/net/serve.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/logs/log.h"
#include "host/logs/log_targets.h"
#include "host/metrics/metrics.h"
#include "host/net/admin_server.h"
#include "host/net/server.h"
#include "host/runtime/dispatcher.h"

namespace kq::net {

namespace {

// One origin of embed_origins, in lower case; nullopt when it is none.
std::optional<std::string> ParseOrigin(std::string_view text) {
  // Lowering first lets the scheme tests and the a-z range below take any letter case; `host` then
  // marks where the host begins, 8 for https.
  std::string origin = AsciiLower(text);
  size_t host = 0;
  if (origin.starts_with("https://")) {
    host = 8;
  } else if (origin.starts_with("http://")) {
    host = 7;
  } else {
    return std::nullopt;
  }
  if (origin.size() == host) return std::nullopt;
  for (size_t i = host; i < origin.size(); ++i) {
    const char c = origin[i];
    // '/' is not among these, so even a lone closing slash gets the origin refused; the colon and
    // brackets admit ports and IPv6 hosts.
    const bool fits = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == ':' || c == '[' || c == ']' || c == '_';
    if (!fits) return std::nullopt;
  }
  return origin;
}

}  // namespace

// An error in trusted_proxies passes on as CidrList throws it, while one in statistics_allow is
// caught and thrown again under that setting's name, since both go through the same parser.
web::ClientRules ParseClientRules(const std::string& trusted_proxies,
                                  const std::optional<std::string>& statistics_allow,
                                  const std::optional<std::string>& embed_origins) {
  web::ClientRules rules;
  rules.trusted_proxies = CidrList::Parse(trusted_proxies);
  if (statistics_allow) {
    try {
      rules.statistics_allow = CidrList::Parse(*statistics_allow);
    } catch (const Error& e) {
      throw Error(ErrorCode::kConfig, "statistics_allow",
                  std::string("statistics_allow: ") + e.what());
    }
  }
  if (embed_origins) {
    std::vector<std::string> origins;
    std::string_view rest = *embed_origins;
    while (!rest.empty()) {
      const size_t end = rest.find_first_of(", \t");
      const std::string_view item = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // The ", " between two origins gives an empty item after the comma, which is skipped.
      if (item.empty()) continue;
      auto origin = ParseOrigin(item);
      if (!origin) {
        throw Error(ErrorCode::kConfig, "embed_origins",
                    "embed_origins: \"" + std::string(item) +
                        "\" is no origin; write each as https://host or http://host:port, "
                        "without a path");
      }
      origins.push_back(std::move(*origin));
    }
    // A text of nothing but separators leaves the rule as it was, rather than setting an empty
    // list.
    if (!origins.empty()) rules.embed_origins = std::move(origins);
  }
  return rules;
}

// Counts the CPUs of the affinity mask, so a process held to 2 of 16 CPUs gets 2. Where the mask
// cannot be read, as when the kernel's is larger than cpu_set_t, hardware_concurrency stands in;
// that may be 0, hence the floor of 1.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    // Under an unlimited hard limit the system's most per process still holds.
    raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? 1 << 20 : raised.rlim_max;
    // When raising is refused, `limit` still holds the old soft limit, and that is returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // Reached when the soft limit was unlimited from the start: callers do arithmetic on the result,
  // so they get 1048576 instead.
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

size_t ConnectionCap(size_t open_files, size_t threads, size_t max_connections) {
  // Kept for what is not a connection: standard streams, listeners and event
  // loops, a database connection per running request (the file, its log and
  // its shared memory), and the files being sent, one per reply in flight:
  // a quarter of the limit, and no less than the first ones need.
  const size_t reserve = std::max<size_t>(128 + 4 * threads, open_files / 4);
  // The comparison keeps the unsigned subtraction from wrapping. With 1024 files, 8 threads and no
  // max_connections the reserve is max(160, 256) = 256 and the cap 768; with 200 files and 20
  // threads the reserve is 208, the cap 0 and the result 1.
  size_t cap = open_files > reserve ? open_files - reserve : 0;
  if (max_connections != 0) cap = std::min(cap, max_connections);
  return std::max<size_t>(cap, 1);
}

// Parses the addresses and the log format before opening the logs, then builds the parts in order
// of dependence. The locals are destroyed in reverse, so the order of declarations is also the
// order of teardown: `log` comes before whatever holds a reference to it.
int Serve(const ServeConfig& config) {
  auto endpoint = ParseHostPort(config.listen);
  if (!endpoint) {
    throw Error(ErrorCode::kConfig, "listen", "not an ADDR:PORT: " + config.listen);
  }
  const auto format = web::ParseAccessLogFormat(config.access_log_format);
  if (!format) {
    throw Error(ErrorCode::kConfig, "access_log_format",
                "access_log_format must be default or combined");
  }
  const std::optional<HostPort> admin_endpoint = AdminAddress(config.admin_listen, *endpoint);
  const auto standard_error = std::make_shared<web::StderrLog>();
  web::LogTargets targets =
      web::OpenLogTargets(config.access_log, config.error_log, standard_error);
  web::SwitchLog log(std::move(targets.error));
  web::SwitchLog access(std::move(targets.access));
  web::ClientRules clients =
      ParseClientRules(config.trusted_proxies, config.statistics_allow, config.embed_origins);
  web::DispatcherConfig dispatch;
  dispatch.root = config.root;
  dispatch.trusted_proxies = std::move(clients.trusted_proxies);
  dispatch.statistics_allow = std::move(clients.statistics_allow);
  dispatch.embed_origins = std::move(clients.embed_origins);
  dispatch.counter_charset = config.counter_charset;
  dispatch.page_charset = config.page_charset;
  dispatch.sessions.capacity = config.session_capacity;
  dispatch.sessions.idle_timeout = config.session_timeout;
  dispatch.registry = config.registry;
  dispatch.provider = config.provider;
  dispatch.regional = config.regional;
  dispatch.clock = config.clock;
  dispatch.clock_step_back = config.clock_step_back;
  dispatch.log = &log;
  // Destroyed after the dispatcher and the server: it writes the counts of
  // the last requests before Serve returns.
  web::LastCounts last_counts(*config.provider, *config.regional, config.counter_charset, log);
  dispatch.last_counts = &last_counts;
  web::Dispatcher dispatcher(std::move(dispatch));
  // The database server's notices are lines of the error log, while it is.
  config.provider->engine().SetNoticeLog(
      [&log](std::string_view notice) { log.Line("warning " + web::LogSafe(notice)); });
  // Clears the notice callback on every way out from here, exceptions included, because the
  // callback refers to the local `log`. Declared before `server`, it runs only once that is
  // destroyed.
  struct NoticesOff {
    ado::Engine& engine;
    ~NoticesOff() { engine.SetNoticeLog(nullptr); }
  } notices_off{config.provider->engine()};
  Server server(config, *endpoint, dispatcher, log, access, standard_error, *format);
  // Both gauges read through references to the dispatcher and the server, so they are declared
  // after them and go first.
  const metrics::GaugeSource sessions(
      metrics::Gauge::kSessions, [&] { return static_cast<double>(dispatcher.sessions().size()); });
  const metrics::GaugeSource connections(metrics::Gauge::kConnections,
                                         [&] { return static_cast<double>(server.connections()); });
  std::optional<AdminServer> admin;
  if (admin_endpoint) {
    admin.emplace(*admin_endpoint, config.health, log);
    // The public address is bound only in server.Run, so a failure here returns before taking it.
    if (!admin->Start()) return 1;
  }
  // Declared last and so released first, while the server, the dispatcher and the log still exist.
  const std::shared_ptr<void> work = config.while_serving ? config.while_serving(log) : nullptr;
  return server.Run();
}

}  // namespace kq::net
