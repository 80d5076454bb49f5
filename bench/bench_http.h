// BenchConnection: a blocking HTTP/1.1 client connection for the load
// clients of the benchmarks, with every wait bounded.
//
// It connects to a loopback port, optionally from a chosen source address in
// 127.0.0.0/8 (Linux answers on the whole range, so each address plays one
// visitor), sends a request text as it is and reads one response framed by
// Content-Length. Failures are reported as false / nullopt, never thrown, so
// a load loop can count them. One object per connection, used by one thread;
// the destructor closes the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kq::bench {

struct BenchResponse {
  int status = 0;
  bool keep_alive = true;  // the server did not say "Connection: close"
  std::string body;
};

class BenchConnection {
 public:
  BenchConnection() = default;
  ~BenchConnection();
  BenchConnection(const BenchConnection&) = delete;
  BenchConnection& operator=(const BenchConnection&) = delete;

  // Connects to 127.0.0.1:port from `source` (IPv4 text; empty: any). False
  // on any failure, with the reason in error().
  bool Connect(uint16_t port, const std::string& source, std::chrono::milliseconds timeout);
  bool Send(std::string_view bytes);
  // One whole response, or nullopt (closed early, malformed, timed out).
  std::optional<BenchResponse> Read(std::chrono::milliseconds timeout);
  void Close();
  bool open() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
  std::string error_;
};

// The counter's totals as a snippet shows them: the numbers after the two
// ": " of "...: TODAY<br>...: TOTAL</font></a>". nullopt when the text is not
// a snippet.
struct SnippetCounts {
  int64_t today = 0;
  int64_t total = 0;
};
std::optional<SnippetCounts> ParseSnippet(std::string_view body);

}  // namespace kq::bench
