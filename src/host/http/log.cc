// See log.h.
#include "host/http/log.h"

#include <unistd.h>

namespace kq::http {

// Text without a line break is one line, and a break at the very end yields a last, empty line.
void LogSink::Lines(std::string_view lines) {
  while (true) {
    const size_t end = lines.find('\n');
    Line(lines.substr(0, end));
    if (end == std::string_view::npos) return;
    lines.remove_prefix(end + 1);
  }
}

void StderrLog::Line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  // Held until the whole line is out, because write may take only part of it and another thread's
  // line could land in between.
  std::lock_guard lock(mutex_);
  const char* p = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;  // nowhere to log to; the request goes on
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void MemoryLog::Line(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string LogSafe(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that \x22 in the result can only stand for a quote. Bytes
    // from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kq::http
