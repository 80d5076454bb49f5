// See bench_http.h.
#include "bench_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/core/ascii.h"

namespace kq::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Gives poll() what remains until the deadline, in whole milliseconds rounded down. A passed
// deadline gives 0, so the poll only checks; a negative timeout would make it wait without limit.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole number at the start of `s`; nullopt when there is none.
std::optional<int64_t> LeadingNumber(std::string_view s) {
  // Stops at the first character that is not a digit: "200 OK" gives 200, while "-5" and "" give
  // nullopt.
  int64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  if (i == 0) return std::nullopt;
  return v;
}

}  // namespace

BenchConnection::~BenchConnection() { Close(); }

// Can be called repeatedly. Clearing the buffer keeps leftover bytes of one connection out of the
// next one's first response; error_ stays, so Connect can set its reason and then close.
void BenchConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool BenchConnection::Connect(uint16_t port, const std::string& source,
                              std::chrono::milliseconds timeout) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    // The port stays 0, so bind lets the kernel choose a free one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        (ntohl(local.sin_addr.s_addr) >> 24) != 127) {
      error_ = "not a loopback address: " + source;
      Close();
      return false;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // The text is built before Close, since close() may change errno.
      error_ = "bind " + source + ": " + std::strerror(errno);
      Close();
      return false;
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (errno != EINPROGRESS) {
      error_ = std::string("connect: ") + std::strerror(errno);
      Close();
      return false;
    }
    // A non-blocking connect finishes in the background. The socket turns writable on success and
    // on failure alike, so SO_ERROR has to tell which it was.
    pollfd p{fd_, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      error_ = std::string("connect: ") + (err ? std::strerror(err) : "timed out");
      Close();
      return false;
    }
  }
  return true;
}

// Sends everything within 10 seconds of waiting in total, however many partial writes it takes.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
bool BenchConnection::Send(std::string_view bytes) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, MillisLeft(deadline)) == 1) continue;
    }
    error_ = "send failed";
    return false;
  }
  return true;
}

// Appends what one recv returns, at most 16384 bytes, and polls only when nothing is there yet.
// False covers the peer's close, an error and a timeout; Read sets the error text.
bool BenchConnection::Fill(Clock::time_point deadline) {
  char chunk[16384];
  while (true) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, MillisLeft(deadline)) != 1) return false;
  }
}

// One deadline covers head and body together. A failure leaves the socket open and the buffer as
// it is, so the caller must Close before sending another request.
std::optional<BenchResponse> BenchConnection::Read(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > 65536 || !Fill(deadline)) {
      error_ = "no response head";
      return std::nullopt;
    }
  }
  // This view points into buffer_, which Fill may reallocate, so status and length are taken out
  // before the body is read.
  const std::string_view head(buffer_.data(), head_end);
  BenchResponse response;
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
    error_ = "not an HTTP response";
    return std::nullopt;
  }
  // In "HTTP/1.1 200 OK" the status starts at index 9; the minimum of 12 characters checked above
  // covers its three digits.
  response.status = static_cast<int>(LeadingNumber(head.substr(9)).value_or(0));
  std::optional<int64_t> length;
  size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    // The last field has no line end within head: end is then npos, and substr cuts the count to
    // what is left.
    const std::string_view field = head.substr(start, end - start);
    const size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = Trim(field.substr(colon + 1));
      if (kq::EqualsIgnoreCase(name, "Content-Length")) length = LeadingNumber(value);
      if (kq::EqualsIgnoreCase(name, "Connection") && kq::EqualsIgnoreCase(value, "close")) {
        response.keep_alive = false;
      }
    }
    line = end;
  }
  if (!length) {
    error_ = "no Content-Length";
    return std::nullopt;
  }
  // The 4 is the blank line's "\r\n\r\n": a head of 100 bytes and a body of 50 make 154.
  const size_t whole = head_end + 4 + static_cast<size_t>(*length);
  while (buffer_.size() < whole) {
    if (!Fill(deadline)) {
      error_ = "body cut short";
      return std::nullopt;
    }
  }
  response.body = buffer_.substr(head_end + 4, static_cast<size_t>(*length));
  // Bytes past this response stay buffered for the next Read on the same connection.
  buffer_.erase(0, whole);
  return response;
}

// Searches outward from the first <br>. In "Today: 12<br>Total: 345" it is at 9, the nearest ": "
// before it at 5 and the next one after it at 18, so the numbers start at 7 and 20: 12 and 345.
std::optional<SnippetCounts> ParseSnippet(std::string_view body) {
  const size_t br = body.find("<br>");
  if (br == std::string_view::npos) return std::nullopt;
  const size_t first = body.rfind(": ", br);
  const size_t second = body.find(": ", br);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto today = LeadingNumber(body.substr(first + 2));
  const auto total = LeadingNumber(body.substr(second + 2));
  if (!today || !total) return std::nullopt;
  return SnippetCounts{*today, *total};
}

}  // namespace kq::bench
