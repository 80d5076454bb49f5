// Server: the socket server behind Serve (serve.h), over Boost.Beast and
// Asio; everything a request means is the dispatcher's (host/runtime/dispatcher.h).
// Internal to net/.
//
// One Worker per thread (worker.h), each with the connections it accepted
// (connection.h). What the server takes from the runtime: the Dispatcher
// (Handle, Resume and AfterRead for a request's plan; clients(), sessions()
// and ForgetKnownVisitors for SIGHUP), the request and reply values
// (host/http/message.h), the page spool and the logs. Access lines are gathered per
// worker and written once a turn of its loop.
//
// Places: at most `cap_` connections, counted across the workers from the
// moment one is accepted until its object is gone; the cap follows the
// open-file limit (ConnectionCap), so that the connections cannot take the
// descriptors the databases and the files being sent need. At the cap a
// newcomer takes the place of the connection idle longest on any worker;
// when none is idle, it is closed. One address (an IPv6 address by its /64
// prefix) holds at most `max_connections_per_address` connections, but for
// the trusted proxies; one beyond is closed as soon as it is accepted.
//
// Threads. A worker's loop never waits. The dispatcher plans each request
// once, on the worker, and the plan names where the rest of it runs: the
// page row read of a known caller on PostgreSQL on the worker's own readers
// (worker_reads.h), then AfterRead there; a request that may count on the
// waiting threads (kWaitingThreads, so that many counts share one commit);
// a component's item (the statistics page) on the page threads, so no page
// holds up a count. Its reply is sent from the worker's thread. Meanwhile
// the connection does nothing else and no deadline runs for it: the
// database's busy timeout bounds the wait.
//
// Pages: at most `max_pages` requests naming an item at once, each from the
// moment it is planned to its last byte sent; one beyond gets 503 with
// "Retry-After: 1". A long output goes into a PageSpool (an unlinked
// temporary file) as fast as the page thread makes it, and is sent once the
// unit of work has ended, with its Content-Length, a piece at a time: the
// memory a page takes is one piece whatever its rows. A page that fails after
// part of it was spooled is answered with a plain 500, nothing of it sent.
// The send gives up, resetting the connection, when the client takes less
// than `page_min_rate` bytes a second (each piece moves the deadline on by
// its size over that rate, never beyond `page_send_timeout` from now).
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/logs/access_log.h"
#include "host/logs/log.h"
#include "host/logs/log_targets.h"
#include "host/net/serve.h"
#include "host/net/worker.h"
#include "host/runtime/dispatcher.h"
#include "host/text/address.h"

namespace kq::net {

// Threads that run the counts, and those that make the pages (see above).
inline constexpr size_t kWaitingThreads = 64;
inline constexpr size_t kPageThreads = 4;

// The trusted proxies, statistics_allow and embed_origins settings as the
// dispatcher takes them. Throws Error(kConfig) naming the setting that is not
// a list of addresses and CIDR ranges, or of origins ("https://example.org",
// "http://127.0.0.1:8080": a scheme http or https, a host and maybe a port;
// comma- or blank-separated; an empty list is none).
web::ClientRules ParseClientRules(const std::string& trusted_proxies,
                                  const std::optional<std::string>& statistics_allow,
                                  const std::optional<std::string>& embed_origins = std::nullopt);

// The CPUs this process may run on (its affinity mask: taskset, a cgroup's
// cpuset), at least 1.
unsigned UsableCpus();

// Raises the soft limit of open files to the hard one (as far as the system
// allows) and returns it.
size_t RaiseOpenFileLimit();

class Server {
 public:
  // `access`: where access lines go. `log`: every other line. Both are
  // switched to other targets on SIGHUP.
  Server(const ServeConfig& config, const HostPort& endpoint, web::Dispatcher& dispatcher,
         web::SwitchLog& log, web::SwitchLog& access, std::shared_ptr<web::LogSink> standard_error,
         web::AccessLogFormat format);
  // Binds, serves until stopped, and returns Serve's result.
  int Run();
  void Stop();

  web::Dispatcher& dispatcher() { return dispatcher_; }
  const ServeConfig& config() const { return config_; }
  web::LogSink& log() { return log_; }
  bool logs_access() const { return access_.enabled(); }
  web::AccessLogFormat access_format() const { return access_format_.load(); }
  bool stopping() const { return stopping_.load(); }
  size_t connections() const { return connections_.load(std::memory_order_relaxed); }

  // A connection object came into being on the worker (its place is counted
  // since its admission), and went; `claim` is its address's count, if any.
  void Opened(Worker& worker);
  void Closed(Worker& worker, const std::optional<AddressKey>& claim) noexcept;  // ~Connection
  // Runs `task` on a waiting thread, or a page thread for a page; the
  // worker's loop keeps running until the task has posted its result.
  template <class Task>
  void RunWaiting(Worker& worker, bool page, Task task) {
    asio::post(page ? page_threads_ : waiting_, [guard = asio::make_work_guard(worker.ioc),
                                                 task = std::move(task)]() mutable { task(); });
  }
  // Takes a place for a page; false when `max_pages` are taken.
  bool TakePage(PageSlot& slot) { return slot.Take(pages_, config_.max_pages); }
  // The access log line of `entry`, written with the others of this turn of
  // the loop.
  void AccessLine(Worker& worker, const web::AccessEntry& entry);

 private:
  // What an accepted connection brings to the worker that takes it.
  struct Admission {
    IpAddress peer;
    std::optional<AddressKey> claim;  // counted for its address
    bool replaces = false;            // takes the place of an idle connection
  };

  bool Bind(std::string& bound);
  void Accept(Worker& worker);
  // Counts an accepted connection (its address, its place) and hands it to a
  // worker; closes it when its address holds too many, or at the cap when no
  // connection is idle.
  void Admit(Worker& acceptor, tcp::socket socket);
  bool ClaimAddress(const AddressKey& key);
  void ReleaseAddress(const AddressKey& key);
  // A place given up before a connection object took it.
  void Unadmitted(const Admission& admission);
  // Starts an accepted connection on the worker with the fewest (the kernel
  // spreads connections over the acceptors by their addresses, unevenly), or
  // on `target` when given.
  void Place(Worker& acceptor, tcp::socket socket, Admission admission, Worker* target = nullptr);
  void Start(Worker& worker, tcp::socket socket, Admission admission);
  void StopWorker(Worker& worker);
  // Ends the worker's loop `shutdown_grace` from now, unless its last
  // connection goes first (Closed).
  void ArmGrace(Worker& worker);
  void Sweep(Worker& worker);
  void ArmSweep(Worker& worker);
  void FlushLog(Worker& worker);

  // Signals (server_signals.cc): SIGINT and SIGTERM stop the server; SIGHUP
  // reads the settings again and puts them in force, or keeps the running
  // ones, and opens the log files again. Reload and ReopenLogs run on the
  // settings thread, one SIGHUP after the other, so that no event loop waits
  // on a file.
  void WaitForSignals();
  void WaitForHangup();
  void Reload();
  void ReopenLogs(const std::string& access_log, const std::string& error_log);

  const ServeConfig& config_;
  HostPort endpoint_;
  web::Dispatcher& dispatcher_;
  web::SwitchLog& log_;
  web::SwitchLog& access_;
  std::shared_ptr<web::LogSink> standard_error_;
  std::atomic<web::AccessLogFormat> access_format_;
  // The access_log and error_log in force (the settings thread only).
  std::string access_log_, error_log_;
  std::atomic<bool> stopping_{false};
  // Connections admitted and not yet gone, on every worker.
  std::atomic<size_t> connections_{0};
  size_t cap_ = 0;
  std::mutex addresses_mutex_;
  std::unordered_map<AddressKey, size_t, AddressKeyHash> per_address_;
  std::atomic<size_t> pages_{0};  // pages being made or sent
  std::chrono::milliseconds sweep_interval_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<asio::signal_set> signals_;  // on worker 0's loop
  std::optional<asio::signal_set> hangups_;  // SIGHUP, on worker 0's loop
  asio::thread_pool waiting_{kWaitingThreads};
  asio::thread_pool page_threads_{kPageThreads};
  asio::thread_pool settings_thread_{1};  // SIGHUP's work
};

}  // namespace kq::net
