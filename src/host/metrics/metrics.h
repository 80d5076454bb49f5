// Metrics: what the server counts while it serves, for the admin listener's
// /metrics (admin_server.h), in Prometheus's text exposition format 0.0.4.
//
// The registry is the process's own: the server's connections, the component
// runner and the write batches add to it with one call where something
// happens, and Render writes it out. Every name starts with kq_counter_:
//
//   kq_counter_requests_total{route,status}   replies of the public listener
//   kq_counter_visits_total{outcome}          what the counter did for them
//   kq_counter_busy_answers_total             of those replies, the 503s
//   kq_counter_errors_total{kind}             failures by their ErrorCode
//   kq_counter_write_batch_units              units of work per commit (histogram)
//   kq_counter_commit_duration_seconds        time of each commit (histogram)
//   kq_counter_sessions, kq_counter_connections   gauges, read when rendered
//   kq_counter_build_info{version}            always 1
//
// The labels take a fixed, small set of values (routes, statuses the server
// answers with and "other", outcomes, error kinds), never text from a
// request, so the series stay few whatever the traffic.
//
// Thread-safe. Counting takes no lock and allocates nothing; a rendering
// taken while others count may be a few counts behind.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "host/core/error.h"

namespace kq::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Which part of the site a request went to: the counter URL, a page with the
// counter in it, the statistics page, any other file, or none of those
// (refused before it was routed).
enum class Route { kOther, kCounter, kPage, kStatistics, kStatic };
// What the counter did for a request, as the access log's outcome field:
// nothing, answered a known visitor, refused, counted, counted the day's
// first visitor.
enum class Visit { kNone, kKnown, kRefused, kCounted, kFirstOfDay };

// One reply of the public listener, as its access line gives it.
void CountReply(Route route, int status, Visit visit) noexcept;
// A failure that ended a request's work: an Error by its code, any other
// exception as "unexpected".
void CountError(ErrorCode code) noexcept;
void CountError(const std::exception& e) noexcept;
void CountUnexpectedError() noexcept;
// One commit of a write batch of `units` units of work, and how long the
// engine took for it.
void ObserveCommit(int units, std::chrono::steady_clock::duration took) noexcept;

// A value read each time the metrics are rendered, for as long as the
// object lives; several sources of one gauge are added up.
enum class Gauge { kSessions, kConnections };
class GaugeSource {
 public:
  GaugeSource(Gauge gauge, std::function<double()> read);
  ~GaugeSource();
  GaugeSource(const GaugeSource&) = delete;
  GaugeSource& operator=(const GaugeSource&) = delete;

 private:
  Gauge gauge_;
  std::function<double()> read_;
};

// Every metric, with its HELP and TYPE lines.
std::string Render();

}  // namespace kq::metrics
