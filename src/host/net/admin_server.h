// AdminServer: the admin listener (admin_listen), apart from the public one,
// for the operator's probes and scrapers only. It answers
//
//   GET /healthz   200 "ok" when every counter database answered a read;
//                  503 otherwise, its body naming each counter folder that
//                  failed and how (the kind of error, or that it gave no
//                  answer in time), never more;
//   GET /metrics   the metrics (host/metrics/metrics.h), Prometheus's text format;
//
// any other path 404, any other method 405 (with "Allow: GET"), a head that
// does not read 400. The query is ignored. Nothing else of the site is
// served there, and the public listener knows neither path. HTTP/1.1 with
// keep-alive, at most kMaxConnections connections (one more is closed at
// once), each closed after kIdleTimeout without a request; a request head is
// at most 8 KiB.
//
// Threads: the listener runs on one thread of its own, the health check on
// another, one check at a time, the first as the listener starts. A probe
// waits for the running check's result up to kHealthBound; past it, it gets
// the last check's result and its age while the check moves on from folder
// to folder, or 503 naming the folder being read when that one has taken
// half the bound or longer (or no check has ended yet). A change of health is
// logged once; a check that throws is a failing one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/logs/log.h"
#include "host/text/address.h"

namespace kq::net {

// Reads every counter database once: the problems found, one line each
// naming a counter folder ("/news: access denied"), none when all is well.
// It calls `reading` with each folder before it reads that one's database.
using HealthCheck = std::function<std::vector<std::string>(
    const std::function<void(const std::string& folder)>& reading)>;

// The admin listener's address, from admin_listen (empty: none). Throws
// Error(kConfig) for a text that is no ADDR:PORT, or that names the port of
// `listen`.
std::optional<HostPort> AdminAddress(const std::string& admin_listen, const HostPort& listen);

class AdminServer {
 public:
  static constexpr std::chrono::milliseconds kHealthBound{2000};
  static constexpr std::chrono::seconds kIdleTimeout{30};
  static constexpr size_t kMaxConnections = 64;

  // `health` null: every probe is healthy.
  AdminServer(HostPort at, HealthCheck health, web::LogSink& log);
  // Stops the listener and waits for its thread and a check in progress.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Binds the address without SO_REUSEPORT (a port that any other socket
  // listens on is refused) and starts serving; logs "admin listener on
  // ADDR:PORT". False, with a line in the log, when it cannot listen.
  bool Start();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kq::net
