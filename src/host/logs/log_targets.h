// The log files of a running server and their reopening.
//
// SwitchLog is the LogSink the server writes to: it passes each line to its
// present target, which Set replaces while lines are being written (on
// SIGHUP: logrotate renames a file, and the file opened again under its old
// name takes the lines from then on). A line already on its way goes to the
// old target, whole.
//
// OpenLogTargets opens what the `access_log` and `error_log` settings name:
// a file (appended to, made when missing), "stderr", or for `access_log`
// "off" (a null target). The same file for both is opened once.
// Errors: OpenLogTargets throws Error(kConfig); nothing is replaced then.
// Threading: SwitchLog is thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "host/logs/log.h"

namespace kq::web {

class SwitchLog final : public LogSink {
 public:
  explicit SwitchLog(std::shared_ptr<LogSink> target) { Set(std::move(target)); }
  // Null: lines are dropped.
  void Set(std::shared_ptr<LogSink> target);
  bool enabled() const { return enabled_.load(); }
  void Line(std::string_view line) override;
  void Lines(std::string_view lines) override;

 private:
  std::shared_ptr<LogSink> Target() const;

  mutable std::mutex mutex_;
  std::shared_ptr<LogSink> target_;
  std::atomic<bool> enabled_{false};
};

struct LogTargets {
  std::shared_ptr<LogSink> error;
  std::shared_ptr<LogSink> access;  // null: off
};

// Throws Error(kConfig) for a value that names no target, or a file that
// cannot be opened.
LogTargets OpenLogTargets(const std::string& access_log, const std::string& error_log,
                          const std::shared_ptr<LogSink>& standard_error);

}  // namespace kq::web
