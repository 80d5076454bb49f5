// LogSink: where the host's log lines go (the access log and the error
// lines). StderrLog writes each line whole to standard error, FileLog to a
// file; tests collect lines in memory (MemoryLog).
//
// Promises: a line reaches its target whole, in one write, never interleaved
// with another; a line that cannot be written is dropped (there is nowhere to
// tell), and the request that logged it goes on.
// Errors: FileLog's constructor throws Error(kConfig) naming its file.
// Threading: implementations are thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kq::web {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One line, without the line break.
  virtual void Line(std::string_view line) = 0;
  // Several lines at once, separated by line breaks (none after the last);
  // they reach the log together, not interleaved with other lines.
  virtual void Lines(std::string_view lines);
};

class StderrLog final : public LogSink {
 public:
  void Line(std::string_view line) override;
  void Lines(std::string_view lines) override { Line(lines); }

 private:
  std::mutex mutex_;
};

// Appends each line whole to a file (made with mode 0640 when missing).
class FileLog final : public LogSink {
 public:
  // Throws Error(kConfig) naming the file when it cannot be opened.
  explicit FileLog(std::string path);
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;
  void Line(std::string_view line) override;
  void Lines(std::string_view lines) override { Line(lines); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::mutex mutex_;
};

class MemoryLog final : public LogSink {
 public:
  void Line(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Outside text made safe for one log line: control bytes, DEL, '"' and '\'
// become \xHH, so a request cannot forge or break a line.
std::string LogSafe(std::string_view text);
// The same appended to `out`.
void AppendLogSafe(std::string_view text, std::string& out);

// The start of every error log line about one request:
//   LEVEL client=CLIENT "REQUEST"
// LEVEL "error" or "warning", CLIENT the client's address as the access log
// names it, REQUEST the request line as sent ("-" for none), made safe
// (LogSafe). The caller goes on with ": what happened", or with
// " component=PROGID: ..." for a component's line.
enum class LogLevel { kError, kWarning };
std::string RequestLogPrefix(LogLevel level, std::string_view client, std::string_view request);

}  // namespace kq::web
