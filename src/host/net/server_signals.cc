// See server.h: the signals the server takes (SIGINT, SIGTERM, SIGHUP).
#include <csignal>
#include <exception>
#include <string>
#include <utility>

#include "host/core/error.h"
#include "host/logs/log_targets.h"
#include "host/net/server.h"

namespace kq::net {

// Both signal sets sit on the first worker's loop, so their handlers run on that worker's thread.
// The stop wait is armed once, while the hangup wait renews itself.
void Server::WaitForSignals() {
  signals_.emplace(workers_.front()->ioc, SIGINT, SIGTERM);
  signals_->async_wait([this](boost::system::error_code ec, int signal_number) {
    if (ec) return;
    log_.Line(std::string(signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
              ": stopping; requests in flight are answered first");
    Stop();
  });
  hangups_.emplace(workers_.front()->ioc, SIGHUP);
  WaitForHangup();
}

// One async_wait delivers one signal, hence the call to itself at the end; the chain stops on an
// error or once the server is stopping.
void Server::WaitForHangup() {
  hangups_->async_wait([this](boost::system::error_code ec, int) {
    if (ec || stopping()) return;
    // Reading the settings and opening the logs may wait on the file system.
    asio::post(settings_thread_, [this] {
      // Asked again because a stop may have come while this waited its turn on settings_thread_.
      if (!stopping()) Reload();
    });
    WaitForHangup();
  });
}

void Server::Reload() {
  dispatcher_.ForgetKnownVisitors();
  log_.Line("SIGHUP: forgot the callers known as counted today; each is looked up again");
  if (!config_.reload) return ReopenLogs(access_log_, error_log_);
  try {
    // Up to the opening of the logs the results go into locals, so a throw from these steps leaves
    // the running settings as they were.
    Reloaded next = config_.reload();
    const ServeConfig& c = next.config;
    const auto format = web::ParseAccessLogFormat(c.access_log_format);
    if (!format) {
      throw Error(ErrorCode::kConfig, "access_log_format",
                  "access_log_format must be default or combined");
    }
    web::ClientRules clients =
        ParseClientRules(c.trusted_proxies, c.statistics_allow, c.embed_origins);
    web::LogTargets targets = web::OpenLogTargets(c.access_log, c.error_log, standard_error_);
    // Everything is usable: from here on nothing fails.
    if (next.apply) next.apply();
    dispatcher_.SetClients(std::move(clients));
    dispatcher_.sessions().SetIdleTimeout(c.session_timeout);
    access_format_ = *format;
    // Set before the next line is logged, so that it goes to the newly opened error log.
    log_.Set(std::move(targets.error));
    access_.Set(std::move(targets.access));
    // Kept for a later ReopenLogs(), which must open the files now in force.
    access_log_ = c.access_log;
    error_log_ = c.error_log;
    log_.Line("SIGHUP: read the settings again and put them in force; log files opened again");
    if (!next.restart.empty()) {
      std::string names;
      for (const std::string& name : next.restart) names.append(names.empty() ? "" : ", ") += name;
      log_.Line("SIGHUP: changed, but in force only after a restart: " + names);
    }
  } catch (const std::exception& e) {
    log_.Line("SIGHUP: kept the running settings: " + web::LogSafe(e.what()));
    // The logs are opened again even when the new settings are refused, at the paths last
    // accepted.
    ReopenLogs(access_log_, error_log_);
  }
}

void Server::ReopenLogs(const std::string& access_log, const std::string& error_log) {
  try {
    // Both are opened before either is set: if one fails, both logs go on as they were.
    web::LogTargets targets = web::OpenLogTargets(access_log, error_log, standard_error_);
    log_.Set(std::move(targets.error));
    access_.Set(std::move(targets.access));
    log_.Line("SIGHUP: log files opened again");
  } catch (const std::exception& e) {
    log_.Line("SIGHUP: log files not opened again, still writing to the open ones: " +
              web::LogSafe(e.what()));
  }
}

}  // namespace kq::net
