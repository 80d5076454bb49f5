// See log_targets.h.
#include "host/logs/log_targets.h"

#include "host/core/error.h"

namespace kq::web {

// Passes log lines to a target that can be swapped at run time: a writer copies the shared pointer
// under the mutex and writes after releasing it, so Set never waits for output and a replaced sink
// lives until its last holder lets go.
void SwitchLog::Set(std::shared_ptr<LogSink> target) {
  std::lock_guard lock(mutex_);
  enabled_ = target != nullptr;
  target_ = std::move(target);  // the old one closes when its last line is out
}

std::shared_ptr<LogSink> SwitchLog::Target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

void SwitchLog::Line(std::string_view line) {
  if (const auto target = Target()) target->Line(line);
}

void SwitchLog::Lines(std::string_view lines) {
  if (const auto target = Target()) target->Lines(lines);
}

LogTargets OpenLogTargets(const std::string& access_log, const std::string& error_log,
                          const std::shared_ptr<LogSink>& standard_error) {
  if (access_log.empty() || error_log.empty() || error_log == "off") {
    throw Error(ErrorCode::kConfig, "log",
                "access_log is a file, stderr or off; error_log is a file or stderr");
  }
  LogTargets targets;
  targets.error = error_log == "stderr" ? standard_error : std::make_shared<FileLog>(error_log);
  if (access_log == "stderr") {
    targets.access = standard_error;
  } else if (access_log == error_log) {
    // Names are compared as text, so two spellings of one path open two FileLogs; "off" cannot
    // match here, since error_log was refused that value above.
    targets.access = targets.error;
  } else if (access_log != "off") {
    targets.access = std::make_shared<FileLog>(access_log);
  }
  return targets;
}

}  // namespace kq::web
