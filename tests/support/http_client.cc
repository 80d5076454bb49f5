// See http_client.h.
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kq::testing {
namespace {

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char above 127 can have; hence the
    // casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Builds an IPv4 socket address, with the port in network byte order. Only dotted numbers are
// accepted: inet_pton resolves no names, so "localhost" throws.
sockaddr_in Loopback(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  return sa;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameIgnoringCase(key, name)) return value;
  }
  return "";
}

size_t HttpResponse::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [key, value] : headers) n += SameIgnoringCase(key, name) ? 1 : 0;
  return n;
}

HttpConnection::HttpConnection(uint16_t port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  // Turns off Nagle's algorithm, so that a small piece sent on its own leaves at once instead of
  // waiting for an acknowledgement of the one before.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source.empty()) {
    // Port 0 lets the system pick a free local port; only the address is fixed.
    sockaddr_in local = Loopback(source, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind " + source + ": " + std::strerror(errno));
    }
  }
  sockaddr_in remote = Loopback("127.0.0.1", port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd_);
    throw std::runtime_error("connect: " + std::string(std::strerror(err)));
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what was taken and goes on.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

HttpConnection::Received HttpConnection::Receive(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Worked out afresh on each turn, so that interrupted waits do not push the deadline back. The
    // cast cuts to whole milliseconds: less than 1 ms left counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Received::kTimeout;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Received::kTimeout;
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is the end of the stream; a negative value is an error such as a reset. Both count as the
    // end.
    if (n <= 0) return Received::kEnd;
    buffer_.append(chunk, static_cast<size_t>(n));
    return Received::kBytes;
  }
}

bool HttpConnection::Fill(std::chrono::steady_clock::time_point deadline) {
  return Receive(deadline) == Received::kBytes;
}

std::optional<HttpResponse> HttpConnection::Read(bool head_only,
                                                 std::chrono::milliseconds timeout) {
  // One deadline covers the whole response, so a server that trickles bytes cannot stretch the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  HttpResponse response;
  // Keeps the CRLF of the last header line, so that each line in head ends in one and the loop
  // below can rely on it. For "HTTP/1.1 200 OK", "A: b" and the blank line, end is 21, head gets
  // 23 bytes and 25 leave the buffer.
  response.head = buffer_.substr(0, end + 2);
  // What remains is the start of the body or of a later response; it stays in buffer_ for the
  // steps below or the next Read.
  buffer_.erase(0, end + 4);
  size_t line_end = response.head.find("\r\n");
  std::string status_line = response.head.substr(0, line_end);
  // 12 is the length of "HTTP/1.1 200": the code's three digits start at offset 9.
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  response.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end + 2;
  while (pos < response.head.size()) {
    size_t next = response.head.find("\r\n", pos);
    std::string line = response.head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  // These responses end with their head even if they carry a Content-Length; waiting for a body
  // would run into the timeout.
  bool no_body =
      head_only || response.status / 100 == 1 || response.status == 204 || response.status == 304;
  if (no_body) return response;
  if (response.HeaderCount("Content-Length") > 0) {
    size_t length = std::stoul(response.Header("Content-Length"));
    while (buffer_.size() < length) {
      if (!Fill(deadline)) return std::nullopt;
    }
    response.body = buffer_.substr(0, length);
    // Bytes past the body belong to the next response on this connection.
    buffer_.erase(0, length);
    return response;
  }
  if (SameIgnoringCase(response.Header("Transfer-Encoding"), "chunked")) {
    while (true) {
      size_t size_end;
      while ((size_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return std::nullopt;
      }
      // The size is hexadecimal, and stoul stops at the first character that is no digit, so an
      // extension is ignored: "1a;x" gives 26.
      size_t size = std::stoul(buffer_.substr(0, size_end), nullptr, 16);
      // Waits for the size line, its CRLF, the data and the CRLF after it. For "5", CRLF, "hello",
      // CRLF that is 1 + 2 + 5 + 2 = 10 bytes.
      while (buffer_.size() < size_end + 2 + size + 2) {
        if (!Fill(deadline)) return std::nullopt;
      }
      response.body += buffer_.substr(size_end + 2, size);
      buffer_.erase(0, size_end + 2 + size + 2);
      if (size == 0) return response;
    }
  }
  // With neither a length nor chunks, the body is whatever arrives until Fill returns false.
  while (Fill(deadline)) {
  }
  response.body = std::move(buffer_);
  // A moved-from string has unspecified contents, so it is emptied explicitly.
  buffer_.clear();
  return response;
}

bool HttpConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
  // More bytes instead of the end: not closed.
  return Receive(std::chrono::steady_clock::now() + timeout) == Received::kEnd;
}

std::string RequestText(std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1\r\n";
  // Callers pass header lines without a CRLF; it is added here.
  for (const std::string& h : headers) text += h + "\r\n";
  text += "\r\n";
  return text;
}

HttpResponse Fetch(uint16_t port, std::string_view target, const std::string& source,
                   const std::vector<std::string>& headers, std::string_view method) {
  HttpConnection connection(port, source);
  connection.Send(RequestText(method, target, headers));
  // Read cannot tell from the bytes that a HEAD was asked, and would wait for the announced body.
  auto response = connection.Read(method == "HEAD");
  if (!response) throw std::runtime_error("no response to " + std::string(target));
  return *response;
}

}  // namespace kq::testing
