// See log.h.
#include "host/logs/log.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/core/error.h"

namespace kq::web {

// Carries finished log lines to their target and escapes outside text so that it fits in one line.
// StderrLog and FileLog hold their mutex while WriteLine sends the text and its break; MemoryLog
// keeps copies in a vector. This default splits a batch at its breaks and calls Line for each
// piece, whereas those two pass the whole batch to Line at once.
void LogSink::Lines(std::string_view lines) {
  while (true) {
    const size_t end = lines.find('\n');
    Line(lines.substr(0, end));
    if (end == std::string_view::npos) return;
    lines.remove_prefix(end + 1);
  }
}

namespace {

// The line and its break in one write, so lines never interleave.
void WriteLine(int fd, std::string_view line) {
  static const char kBreak = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&kBreak), 1}};
  iovec* part = parts;
  int left = 2;
  while (left > 0) {
    ssize_t n = ::writev(fd, part, left);
    if (n <= 0) return;  // nowhere to log to; the request goes on
    auto done = static_cast<size_t>(n);
    // A write may stop partway: for a 10-byte line, n = 4 leaves 6 bytes of it, and n = 10 leaves
    // just the break. An empty line counts as done at once.
    while (left > 0 && done >= part->iov_len) {
      done -= part->iov_len;
      ++part;
      --left;
    }
    if (left > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + done;
      part->iov_len -= done;
    }
  }
}

}  // namespace

void StderrLog::Line(std::string_view line) {
  std::lock_guard lock(mutex_);
  WriteLine(STDERR_FILENO, line);
}

FileLog::FileLog(std::string path) : path_(std::move(path)) {
  // O_APPEND puts each write at the file's current end, even when another process writes to it
  // too; O_CLOEXEC keeps the descriptor out of programs started by exec.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    throw Error(ErrorCode::kConfig, "log",
                "cannot open the log file " + path_ + ": " + std::strerror(errno));
  }
}

FileLog::~FileLog() { ::close(fd_); }

void FileLog::Line(std::string_view line) {
  std::lock_guard lock(mutex_);
  WriteLine(fd_, line);
}

void MemoryLog::Line(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLog::lines() const {
  std::lock_guard lock(mutex_);
  // The copy is made under the lock, so the caller can read it while other threads add lines.
  return lines_;
}

std::string LogSafe(std::string_view text) {
  std::string out;
  AppendLogSafe(text, out);
  return out;
}

void AppendLogSafe(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto plain = [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes;
    // unsigned, they pass through unchanged.
    auto u = static_cast<unsigned char>(c);
    return !(u < 0x20 || u == 0x7F || c == '"' || c == '\\');
  };
  const auto first = std::find_if_not(text.begin(), text.end(), plain);
  out.append(text.data(), static_cast<size_t>(first - text.begin()));
  for (auto it = first; it != text.end(); ++it) {
    const char c = *it;
    if (!plain(c)) {
      auto u = static_cast<unsigned char>(c);
      // A line break (0x0A) becomes \x0a; the backslash is escaped too, so a sent "\x0a" stays
      // distinct from it.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
}

std::string RequestLogPrefix(LogLevel level, std::string_view client, std::string_view request) {
  std::string prefix(level == LogLevel::kError ? "error" : "warning");
  prefix.append(" client=").append(client).append(" \"");
  prefix.append(LogSafe(request)).append("\"");
  return prefix;
}

}  // namespace kq::web
