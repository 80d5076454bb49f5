// Serve: the HTTP/1.1 server of a site folder and its components.
//
// Serve binds the listening address, writes "listening on ADDR:PORT" (the
// bound address, so port 0 shows the port the system chose) as one line on
// standard error, and serves until it is told to stop: SIGTERM or SIGINT when
// `handle_signals`, or the stop function handed to `on_listening`. Stopping is
// graceful: no new connection is taken, idle connections close, requests in
// flight are answered (for at most `shutdown_grace`), then Serve returns 0.
//
// The server runs `threads` event loops, each on its own thread with its own
// SO_REUSEPORT listening socket; a request is dispatched on the thread that
// read it (dispatcher.h). Connections are HTTP/1.1 with keep-alive; GET and
// HEAD are served, other methods get 405; framing and size limits are those
// of framing.h. Each request gives one access log line on standard error:
//   CLIENT "METHOD TARGET HTTP/1.1" STATUS BYTES MILLISECONDS
// ending in "(cut short)" for a long reply whose client stopped taking it
// after its head was sent, or "(not sent)" when writing it failed. A long
// component output is made into a temporary file and sent from there, with
// its length, at the client's pace (server_beast.cc).
//
// The pointed-to registry, provider, regional settings and clock are the
// caller's and must outlive the call. Throws Error(kConfig) for a setting
// that cannot be used (listen text, trusted_proxies, root); returns 1 when
// the address cannot be bound (with a line on standard error).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "host/ado/provider.h"
#include "host/clock.h"
#include "host/http/framing.h"
#include "host/regional.h"
#include "host/registry.h"

namespace kq::http {

struct ServeConfig {
  std::string root;                       // the site folder (DIR)
  std::string listen = "127.0.0.1:8080";  // "ADDR:PORT", IPv6 as "[ADDR]:PORT"
  unsigned threads = 0;                   // 0: one per hardware thread
  // Proxies whose X-Forwarded-For is believed: addresses or CIDR ranges,
  // separated by commas or blanks. Empty: none.
  std::string trusted_proxies;

  size_t session_capacity = 10000;
  std::chrono::seconds session_timeout{20 * 60};  // a session unused this long is gone

  std::chrono::milliseconds header_timeout{10'000};  // first byte to end of head
  std::chrono::milliseconds idle_timeout{60'000};    // between requests
  std::chrono::milliseconds write_timeout{60'000};   // to send one reply
  // Requests naming a component's item (the statistics page) at once, each
  // from the start of its making to its last byte sent; more get 503.
  size_t max_pages = 16;
  // A page being sent must be taken at page_min_rate bytes a second at the
  // least, and with no pause longer than page_send_timeout.
  std::chrono::milliseconds page_send_timeout{20'000};
  size_t page_min_rate = 1024;
  std::chrono::milliseconds shutdown_grace{10'000};  // for requests in flight
  size_t max_connections = 1024;
  RequestLimits limits;

  const ComponentRegistry* registry = nullptr;
  ado::Provider* provider = nullptr;
  const RegionalSettings* regional = nullptr;
  const Clock* clock = nullptr;

  bool handle_signals = true;
  // Called once bound, with "ADDR:PORT" and a stop function that may be called
  // from any thread, any number of times.
  std::function<void(const std::string& bound, std::function<void()> stop)> on_listening;
};

int Serve(const ServeConfig& config);

}  // namespace kq::http
