// A tiny blocking HTTP/1.1 client over raw sockets, for tests that speak to a
// server the way a browser or an attacker would: it sends exactly the bytes
// it is given, and can connect from a chosen source address in 127.0.0.0/8
// so that one test can play many visitors. One connection per object, used by
// one thread; every wait has a timeout, and failures throw
// std::runtime_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq::testing {

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and headers, as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (letter case ignored), or "" when absent.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port; a non-empty `source` binds that local
  // address first (any of 127.0.0.0/8 works on Linux).
  explicit HttpConnection(uint16_t port, const std::string& source = "");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends the bytes as they are.
  void Send(std::string_view bytes);
  // Reads one response. `head_only` for the answer to a HEAD. nullopt when
  // the server closed the connection before a whole response came.
  std::optional<HttpResponse> Read(bool head_only = false,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server closes the connection (end of stream or reset)
  // within the timeout, without sending anything more.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // Reads more bytes into buffer_; false on end of stream, error or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  enum class Received { kBytes, kEnd, kTimeout };
  // Waits for bytes until the deadline and appends them to buffer_; kEnd on
  // end of stream or a reset.
  Received Receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// A request text: "METHOD TARGET HTTP/1.1", Host, the extra header lines
// ("Name: value"), then the blank line.
std::string RequestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers = {});

// One GET (or other method) on a new connection from `source`.
HttpResponse Fetch(uint16_t port, std::string_view target, const std::string& source = "",
                   const std::vector<std::string>& headers = {}, std::string_view method = "GET");

}  // namespace kq::testing
