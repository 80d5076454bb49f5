// Fuzz target: a request head as it comes off the wire, through all the
// server does with it: empty lines before it dropped, Boost.Beast's parser
// with the server's header limit, the framing check and the target's routed
// form (framing.h), then the dispatcher (dispatcher.h) on a real
// site with real counters (fuzz_site.h). The peer is a trusted proxy, so
// X-Forwarded-For is believed.
//
// Properties of every reply: a status the host gives, and never 500 (the site
// and its databases are sound, so a failure is a fault), except for a request
// naming the item DB_ADD itself, which reaches its handler without the record
// set the visit check leaves open and so fails by design; no CR, LF or NUL in
// a header; a length equal to the body sent; a file sent is never inside a
// component folder nor under a hidden name; the password appears nowhere. A
// GET from an HTTP/1.1 client comes with a stream, as the server gives one,
// whose calls must come in their order (message.h).
#include <unistd.h>

#include <array>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_site.h"
#include "host/core/ascii.h"
#include "host/http/message.h"
#include "host/net/framing.h"
#include "host/text/url_path.h"

namespace {

namespace bhttp = boost::beast::http;
using kq::fuzz::Require;

bool CleanHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The path an open descriptor names, relative to the site root; "" outside.
std::string PathInSite(int fd, const std::string& root) {
  std::array<char, 4096> buffer{};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  Require(n > 0, "a file sent has a path");
  std::string path(buffer.data(), static_cast<size_t>(n));
  Require(path.starts_with(root + "/"), "a file sent lies inside the site");
  return path.substr(root.size() + 1);
}

// True when the request names the item DB_ADD (the counter fails it).
bool NamesDbAdd(std::string_view target) {
  auto item = kq::QueryValue(kq::SplitTarget(target).query, "WCI");
  return item && kq::EqualsIgnoreCase(*item, "DB_ADD");
}

void CheckReply(const kq::web::HttpReply& reply, std::string_view target,
                kq::fuzz::FuzzSite& site) {
  static constexpr std::array kStatuses = {200, 301, 400, 404, 405, 503};
  bool known = reply.status == 500 && NamesDbAdd(target);
  for (int status : kStatuses) known = known || status == reply.status;
  if (!known)
    std::fprintf(stderr, "status %d; last log: %s\n", reply.status, site.last_log().c_str());
  Require(known, "the status is one the host gives, and not 500");
  for (const auto& [name, value] : reply.headers) {
    Require(CleanHeaderText(name) && CleanHeaderText(value), "no CR, LF or NUL in a header");
  }
  if (reply.file) {
    Require(reply.content_length.has_value(), "a file is sent with its length");
    std::string relative = PathInSite(reply.file.get(), site.site().root());
    size_t start = 0;
    while (start <= relative.size()) {
      size_t slash = relative.find('/', start);
      if (slash == std::string::npos) slash = relative.size();
      std::string_view name = std::string_view(relative).substr(start, slash - start);
      Require(!kq::IsHiddenName(name), "no file with a hidden name is sent");
      Require(!kq::IsComponentFolder(name), "no file of a component folder is sent");
      start = slash + 1;
    }
  } else if (reply.content_length) {
    Require(reply.body.size() == *reply.content_length, "the length is the body's");
  }
  Require(reply.body.find(kq::fuzz::FuzzSite::kPassword) == std::string::npos,
          "the password is not in a reply");
}

// The stream the server hands the dispatcher for a GET; checks the order of
// the calls and what goes through.
class CheckingStream final : public kq::web::ReplyStream {
 public:
  enum class State { kUnused, kOpen, kEnded };
  bool Begin(int status, const kq::web::HeaderList& headers) override {
    Require(state == State::kUnused, "a stream begins once, first");
    Require(status == 200, "only a success streams");
    for (const auto& [name, value] : headers) {
      Require(CleanHeaderText(name) && CleanHeaderText(value), "no CR, LF or NUL in a header");
    }
    state = State::kOpen;
    return true;
  }
  bool Write(std::string_view bytes) override {
    Require(state == State::kOpen, "a stream is written only between its begin and end");
    Require(bytes.find(kq::fuzz::FuzzSite::kPassword) == std::string_view::npos,
            "the password is not in a reply");
    return true;
  }
  void Complete() override { End(); }
  void Abort() override { End(); }
  State state = State::kUnused;

 private:
  void End() {
    Require(state == State::kOpen, "a stream ends once, after its begin");
    state = State::kEnded;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kq::fuzz::FuzzSite& site = kq::fuzz::FuzzSite::Get();
  const kq::net::RequestLimits limits;

  // As the server reads a head (Connection::OnHeadBytes).
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(kq::net::HeadLimit(limits)));
  boost::beast::error_code ec;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t used = kq::net::LeadingEmptyLines(bytes);
  if (size_t minor = kq::net::LaterMinorVersionAt(std::string_view(bytes).substr(used));
      minor != std::string::npos) {
    bytes[used + minor] = '1';
  }
  while (!parser.is_header_done()) {
    size_t n = parser.put(boost::asio::buffer(bytes.data() + used, size - used), ec);
    used += n;
    if (ec) return 0;  // incomplete (the client would time out) or refused with 4xx
    if (n == 0) return 0;
  }
  const auto& message = parser.get();
  kq::web::HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.peer = kq::IpAddress::V4(127, 0, 0, 1);
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  kq::net::HeadVerdict verdict = kq::net::CheckRequestHead(
      request.method, request.target, message.version(), request.headers, limits);
  if (verdict.status != 0) {
    Require(verdict.close, "a refused head closes the connection");
    Require(verdict.status == 400 || verdict.status == 414 || verdict.status == 431 ||
                verdict.status == 505,
            "a head is refused with 400, 414, 431 or 505");
    return 0;
  }
  const std::string routed = kq::net::RoutedTarget(request.target);
  Require(routed == request.target || routed.starts_with("/"),
          "a target in absolute form is routed by its path");
  request.target = routed;
  // As the server does, a stream for a GET.
  CheckingStream stream;
  const bool streams = request.method == "GET";
  const kq::web::HttpReply reply = site.dispatcher().Handle(request, streams ? &stream : nullptr);
  if (reply.streamed) {
    Require(stream.state == CheckingStream::State::kEnded, "a streamed reply is ended");
    return 0;
  }
  Require(stream.state == CheckingStream::State::kUnused, "a reply not streamed never began one");
  CheckReply(reply, request.target, site);
  return 0;
}
