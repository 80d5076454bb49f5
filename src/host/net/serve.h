// Serve: the HTTP/1.1 server of a site folder and its components.
//
// Serve binds the listening address (the admin listener first, if any),
// writes "listening on ADDR:PORT" (the bound address, so port 0 shows the
// port the system chose) as one line on standard error, and serves until told
// to stop: SIGTERM or SIGINT when `handle_signals`, or the stop function
// handed to `on_listening`. Stopping is graceful: no new connection is taken,
// idle connections close, requests in flight and those that had come before
// (pipelined, or accepted by the system and not yet taken) are answered, for
// at most `shutdown_grace`; then Serve returns 0, with a last line "stopped".
//
// SIGHUP (with `handle_signals`) forgets the callers known as counted today
// and reads the settings again through `reload`: trusted_proxies,
// statistics_allow, session_timeout and the logs are put in force, with the
// caller's own part (Reloaded::apply), and the log files are opened again
// whatever changed (for logrotate); other changes are logged as waiting for a
// restart. A `reload` that throws, or a value that cannot be used, leaves the
// running settings in force, with a line saying why, and opens the log files
// again.
//
// Threads: `threads` event loops, each with its own SO_REUSEPORT socket, read
// and route the requests; counts and the items' pages run on the server's
// threads for them (server.h). GET and HEAD are served, other methods get
// 405; framing and limits are those of framing.h. Each request gives one
// access line (access_log.h). Connections: at most `max_connections`, within
// what the open-file limit leaves (ConnectionCap; the soft limit is raised to
// the hard one); at the cap a newcomer takes the place of the connection idle
// longest, or is closed when none is idle. One client address holds at most
// `max_connections_per_address` (trusted proxies any number). Timeouts: a new
// connection silent for `first_byte_timeout`, an idle one for `idle_timeout`.
//
// The pointed-to registry, provider, regional settings and clock are the
// caller's and must outlive the call. Errors: Error(kConfig) for a setting
// that cannot be used (listen, admin_listen, access_log_format,
// trusted_proxies, statistics_allow, root); 1, with a line on standard error,
// when the address or admin_listen cannot be bound (a port another process
// listens on, too, unless `reuse_port` shares the public one).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ado/provider.h"
#include "host/component/registry.h"
#include "host/core/clock.h"
#include "host/core/regional.h"
#include "host/net/admin_server.h"
#include "host/net/framing.h"
#include "host/text/charset.h"

namespace kq::net {

struct Reloaded;

struct ServeConfig {
  std::string root;                       // the site folder (DIR)
  std::string listen = "127.0.0.1:8080";  // "ADDR:PORT", IPv6 as "[ADDR]:PORT"
  unsigned threads = 0;                   // 0: one per CPU the process may run on
  // Proxies whose X-Forwarded-For is believed: addresses or CIDR ranges,
  // separated by commas or blanks. Empty: none.
  std::string trusted_proxies;
  // The clients that may see the statistics page (dispatcher.h), in the same
  // form; nullopt: everyone.
  std::optional<std::string> statistics_allow;
  // The origins whose pages may embed the counter's forms (dispatcher.h),
  // comma- or blank-separated; nullopt or empty: any.
  std::optional<std::string> embed_origins;
  // The character sets of the counter URL and of counted pages that declare
  // none (dispatcher.h).
  Charset counter_charset = Charset::kGb2312;
  std::optional<Charset> page_charset;

  size_t session_capacity = 10000;
  std::chrono::seconds session_timeout{20 * 60};  // a session unused this long is gone

  std::chrono::milliseconds first_byte_timeout{10'000};  // a new connection's first byte
  std::chrono::milliseconds header_timeout{10'000};      // first byte to end of head
  std::chrono::milliseconds idle_timeout{60'000};        // between requests
  std::chrono::milliseconds write_timeout{60'000};       // to send one reply
  // Requests naming a component's item (the statistics page) at once, each
  // from the start of its making to its last byte sent; more get 503.
  size_t max_pages = 16;
  // A page being sent must be taken at page_min_rate bytes a second at the
  // least, and with no pause longer than page_send_timeout.
  std::chrono::milliseconds page_send_timeout{20'000};
  size_t page_min_rate = 1024;
  std::chrono::milliseconds shutdown_grace{10'000};  // for requests in flight
  size_t max_connections = 0;                // 0: as many as the open-file limit leaves room for
  size_t max_connections_per_address = 256;  // 0: no limit
  RequestLimits limits;
  // Share the port with the listeners of other processes (of this user) that
  // ask for the same; false: a port that another process listens on is
  // refused at start.
  bool reuse_port = false;
  // Where the access lines go: a file (appended to), "stderr" or "off"; and
  // every other line: a file or "stderr". The form of an access line:
  // "default" or "combined" (access_log.h).
  std::string access_log = "stderr";
  std::string error_log = "stderr";
  std::string access_log_format = "default";
  // The admin listener's "ADDR:PORT" (admin_server.h), on another port than
  // `listen`; empty: none. Its /healthz runs `health`.
  std::string admin_listen;
  HealthCheck health;

  const ComponentRegistry* registry = nullptr;
  ado::Provider* provider = nullptr;
  const RegionalSettings* regional = nullptr;
  const Clock* clock = nullptr;
  // A clock set back across midnight by less than this keeps the day last
  // counted (host/runtime/component_runner.h); 0: every reading stands.
  std::chrono::seconds clock_step_back{600};

  bool handle_signals = true;
  // Reads the settings again, for SIGHUP; throws Error for a config that
  // cannot be loaded. Unset: SIGHUP opens the log files again only.
  std::function<Reloaded()> reload;
  // Called once, when the server is made (its limits on database
  // connections set) and about to listen, with its error log: work of the
  // caller's own while serving, which logs there. What it returns is let go
  // of once the server has stopped, before the log closes; letting go of it
  // ends that work.
  std::function<std::shared_ptr<void>(web::LogSink& log)> while_serving;
  // Called once bound, with "ADDR:PORT" and a stop function that may be called
  // from any thread, any number of times.
  std::function<void(const std::string& bound, std::function<void()> stop)> on_listening;
};

// The settings read again on SIGHUP.
struct Reloaded {
  // Of these, the server takes trusted_proxies, statistics_allow, embed_origins,
  // session_timeout, access_log, access_log_format and error_log.
  ServeConfig config;
  // The settings that changed but take effect only at the next start.
  std::vector<std::string> restart;
  // Puts the caller's own settings in force; called once the server's are
  // found usable, just before they too are put in force.
  std::function<void()> apply;
};

int Serve(const ServeConfig& config);

// The most connections a server of `threads` threads (event loops and waiting
// threads) holds with `open_files` descriptors, kept below
// `max_connections` unless that is 0: the limit less a reserve for the
// server's other descriptors (a quarter of the limit, at least 128 and 4 per
// thread); at least 1.
size_t ConnectionCap(size_t open_files, size_t threads, size_t max_connections);

}  // namespace kq::net
