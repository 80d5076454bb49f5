// See connection.h: a connection's life and the reading of its requests.

// g++ 12 takes Boost.Beast's parser, inlined here, for reading an
// uninitialised boost::optional (a known false positive of that warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "host/net/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "host/logs/access_log.h"
#include "host/logs/log.h"
#include "host/metrics/metrics.h"
#include "host/net/framing.h"
#include "host/net/server.h"
#include "host/site/folder_watch.h"

namespace kq::net {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using web::HttpReply;
using web::HttpRequest;
using web::StatusReply;

// How much of a request target (and of a Referer or User-Agent) the access
// log shows.
constexpr size_t kLoggedTarget = 512;

std::string_view Held(const beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

Connection::Connection(Server& server, Worker& worker, tcp::socket socket, const IpAddress& peer,
                       const std::optional<AddressKey>& claim)
    : server_(server), worker_(worker), claim_(claim), socket_(std::move(socket)), peer_(peer) {
  listed_ = worker_.connections.insert(worker_.connections.end(), this);
  server_.Opened(worker_);
}

Connection::~Connection() {
  LeaveIdle();
  worker_.connections.erase(listed_);
  server_.Closed(worker_, claim_);
}

void Connection::Start() {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  ReadNext();
}

void Connection::Shutdown() {
  // An idle connection whose next request has come already answers it: its
  // read ends (OnIdleRead), with the bytes it took by then, if any, and
  // then goes on when they or bytes still in the socket have come.
  if (state_ == State::kIdle) {
    error_code ignored;
    socket_.cancel(ignored);
  }
}

bool Connection::Received() {
  if (buffer_.size() > LeadingEmptyLines(Held(buffer_))) return true;
  char byte = 0;
  return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool Connection::Stops() { return server_.stopping() && !Received(); }

void Connection::CheckDeadline(SteadyClock::time_point now) {
  if (now < deadline_) return;
  deadline_ = SteadyClock::time_point::max();
  error_code ignored;
  // A page its client is too slow for is reset, so that what the system
  // still holds of it goes at once instead of trickling out after the close.
  if (spool_) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

void Connection::Arm(std::chrono::milliseconds after) { deadline_ = SteadyClock::now() + after; }

void Connection::Disarm() { deadline_ = SteadyClock::time_point::max(); }

void Connection::ReadNext() {
  // Stopping, a request that has come is answered; none is waited for.
  if (server_.stopping() && !Received()) return Close();
  parser_.reset();
  buffer_.consume(LeadingEmptyLines(Held(buffer_)));
  if (buffer_.size() > 0) return ReadHead();  // a pipelined request is waiting
  // Idle: waits for the next request's first bytes, under the first-byte
  // timeout on a new connection, the idle timeout between requests; the
  // header timeout starts when they arrive.
  state_ = State::kIdle;
  Arm(fresh_ ? server_.config().first_byte_timeout : server_.config().idle_timeout);
  // An idle connection keeps a small buffer, the one it read its last
  // request into unless that took a larger one.
  if (buffer_.capacity() > kIdleRead) buffer_.shrink_to_fit();
  JoinIdle();
  ReadIdle();
}

void Connection::ReadIdle() {
  // A read, not a wait for readiness: the socket stays registered with the
  // event loop as it is, so waiting costs no system call, and the bytes come
  // with the wake-up.
  socket_.async_read_some(
      buffer_.prepare(kIdleRead),
      [self = shared_from_this()](error_code ec, size_t n) { self->OnIdleRead(ec, n); });
}

void Connection::OnIdleRead(error_code ec, size_t n) {
  // Shut down while idle: a request that has come is answered all the same.
  const bool shut =
      ec == asio::error::operation_aborted && state_ == State::kIdle && server_.stopping();
  if (shut) {
    if (!Received()) return Close();
    ec = {};
    n = 0;
  }
  // Gone while idle, or closed meanwhile.
  if (ec || state_ != State::kIdle) return Close();
  buffer_.commit(n);
  buffer_.consume(LeadingEmptyLines(Held(buffer_)));
  // Empty lines only: still idle, under the same deadline.
  if (buffer_.size() == 0 && !shut) return ReadIdle();
  LeaveIdle();
  fresh_ = false;
  state_ = State::kReading;
  Arm(server_.config().header_timeout);
  ReadHeadBytes();
}

void Connection::JoinIdle() {
  if (idle_listed_) return;
  idle_since_ = SteadyClock::now();
  const bool first = worker_.idle.empty();
  idle_listed_ = worker_.idle.insert(worker_.idle.end(), this);
  if (first) worker_.oldest_idle.store(idle_since_.time_since_epoch().count());
}

void Connection::LeaveIdle() {
  if (!idle_listed_) return;
  const bool first = *idle_listed_ == worker_.idle.begin();
  worker_.idle.erase(*idle_listed_);
  idle_listed_.reset();
  if (!first) return;
  worker_.oldest_idle.store(worker_.idle.empty()
                                ? Worker::kNoneIdle
                                : worker_.idle.front()->idle_since_.time_since_epoch().count());
}

void Connection::ReadHead() {
  state_ = State::kReading;
  Arm(server_.config().header_timeout);
  // The whole head is read first, so its bytes can be checked as sent before
  // the parser (which quietly unfolds obsolete line folding) sees them.
  ReadHeadBytes();
}

// Reads until the buffer holds a blank line (the end of the head) or passes
// the limit.
void Connection::ReadHeadBytes() {
  const size_t head_limit = HeadLimit(server_.config().limits);
  // Empty lines before the request line are dropped as they come.
  buffer_.consume(LeadingEmptyLines(Held(buffer_)));
  const std::string_view held = Held(buffer_);
  if (const size_t end = held.find("\r\n\r\n"); end != std::string_view::npos) {
    return OnHeadBytes({}, end + 4);
  }
  if (held.size() >= head_limit) return OnHeadBytes(asio::error::not_found, 0);
  // Refused now (OnHeadBytes finds it ambiguous) rather than at the header
  // timeout.
  if (IsAmbiguousSoFar(held)) return OnHeadBytes({}, held.size());
  socket_.async_read_some(
      buffer_.prepare(std::min<size_t>(4096, head_limit - held.size())),
      [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(error_code ec, size_t n) {
  if (ec) return OnHeadBytes(ec, 0);
  buffer_.commit(n);
  ReadHeadBytes();
}

void Connection::OnHeadBytes(error_code ec, size_t head_size) {
  if (ec == asio::error::not_found) {
    // The head passed its limit.
    Disarm();
    started_ = SteadyClock::now();
    arrived_ = std::chrono::system_clock::now();
    return Refuse(OversizedHeadStatus(Held(buffer_), server_.config().limits));
  }
  if (ec) {
    Disarm();
    return Close();  // gone, reset or timed out: nothing to answer
  }
  const std::string_view head = Held(buffer_).substr(0, head_size);
  if (IsAmbiguousHead(head)) {
    Disarm();
    started_ = SteadyClock::now();
    arrived_ = std::chrono::system_clock::now();
    return Refuse(400);
  }
  if (const size_t minor = LaterMinorVersionAt(head); minor != std::string_view::npos) {
    static_cast<char*>(buffer_.data().data())[minor] = '1';  // served as HTTP/1.1
  }
  // The whole head is in the buffer: parse it here, without another turn of
  // the event loop.
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(HeadLimit(server_.config().limits)));
  error_code parse_error;
  const size_t used = parser_->put(buffer_.data(), parse_error);
  buffer_.consume(used);
  if (!parse_error && !parser_->is_header_done()) parse_error = bhttp::error::partial_message;
  OnHead(parse_error);
}

void Connection::Refuse(int status) {
  log_head_ = "-";
  log_referer_.clear();
  log_agent_.clear();
  HttpReply reply = StatusReply(status);
  reply.client = FormatIpAddress(peer_);
  reply.close = true;
  WriteReply(std::move(reply), 11);
}

void Connection::OnHead(error_code ec) {
  Disarm();
  started_ = SteadyClock::now();
  arrived_ = std::chrono::system_clock::now();
  if (ec) {
    const auto& http_category = bhttp::make_error_code(bhttp::error::end_of_stream).category();
    if (ec.category() != http_category || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      return Close();  // gone, reset or timed out: nothing to answer
    }
    ParseFailure failure = ParseFailure::kOther;
    if (ec == bhttp::error::bad_version) failure = ParseFailure::kBadVersion;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      failure = ParseFailure::kTooLarge;
    }
    return Refuse(MalformedHeadStatus(Held(buffer_), failure));
  }

  const auto& message = parser_->get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.peer = peer_;
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Long targets are cut in the log; the line stays readable. Made in the
  // connection's own string, kept from request to request.
  log_head_.assign(request.method).append(" ");
  log_head_.append(request.target, 0, kLoggedTarget);
  if (request.target.size() > kLoggedTarget) log_head_.append("...");
  log_head_.append(message.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
  log_referer_.clear();
  log_agent_.clear();
  if (server_.access_format() == web::AccessLogFormat::kCombined) {
    auto first = [&](std::string_view name) {
      const auto values = web::HeaderValues(request.headers, name);
      std::string value(values.empty() ? std::string_view() : values.front());
      if (value.size() > kLoggedTarget) value = value.substr(0, kLoggedTarget) + "...";
      return value;
    };
    log_referer_ = first("Referer");
    log_agent_ = first("User-Agent");
  }
  HeadVerdict verdict = CheckRequestHead(request.method, request.target, message.version(),
                                         request.headers, server_.config().limits);
  request.target = RoutedTarget(request.target);  // the log shows the target as sent
  const bool close = verdict.close || !message.keep_alive() || Stops();
  const unsigned version = AnsweredVersion(message.version());
  if (verdict.status != 0) {
    HttpReply reply = StatusReply(verdict.status);
    reply.client = FormatIpAddress(peer_);
    return SendReply(std::move(reply), nullptr, request.method == "HEAD", version, close);
  }
  std::shared_ptr<web::Dispatcher::RequestPlan> plan;
  Dispatched done = Dispatch(request, [&](web::ReplyStream* stream) {
    // One look at what changed in the watched folders serves the whole step.
    const web::FolderWatch::Scope scope;
    return server_.dispatcher().Handle(request, stream, &plan);
  });
  CarryOut(std::move(request), std::move(done), std::move(plan), version, close);
}

void Connection::CarryOut(HttpRequest request, Dispatched done,
                          std::shared_ptr<web::Dispatcher::RequestPlan> plan, unsigned version,
                          bool close) {
  const bool is_head = request.method == "HEAD";
  if (!plan)
    return SendReply(std::move(done.reply), std::move(done.spool), is_head, version, close);
  switch (web::Dispatcher::PlanRunsOn(*plan)) {
    case web::Dispatcher::RunsOn::kReader:
      return ReadPageRow(std::move(request), std::move(plan), version, close);
    case web::Dispatcher::RunsOn::kPageThread:
      if (!server_.TakePage(page_slot_)) {
        HttpReply busy = StatusReply(503);
        busy.headers.emplace_back("Retry-After", "1");
        busy.client = done.reply.client;
        busy.route = metrics::Route::kStatistics;
        return SendReply(std::move(busy), nullptr, is_head, version, close);
      }
      return RunWaiting(std::move(request), std::move(plan), true, version, close);
    case web::Dispatcher::RunsOn::kWriters:
      break;
  }
  RunWaiting(std::move(request), std::move(plan), false, version, close);
}

void Connection::ReadPageRow(HttpRequest request,
                             std::shared_ptr<web::Dispatcher::RequestPlan> plan, unsigned version,
                             bool close) {
  // Like a request on a waiting thread: no deadline, and the loop leaves
  // the connection alone until the read is answered (a client gone
  // meanwhile is found when the reply is written).
  state_ = State::kWaiting;
  Disarm();
  if (!worker_.reads) worker_.reads = std::make_unique<WorkerReads>(worker_.ioc);
  const web::KnownVisitors::PageRead& read = web::Dispatcher::ReadOf(*plan);
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  const bool sent = worker_.reads->Read(
      read.database,
      [dispatcher = &server_.dispatcher(), read] { return dispatcher->OpenReader(read); },
      read.params,
      [self = shared_from_this(), shared, plan, version, close](const Error* error,
                                                                const std::vector<Value>* row) {
        self->PageRowRead(
            std::move(*shared), plan,
            error ? web::Dispatcher::ReadEnd::kFailed : web::Dispatcher::ReadEnd::kAnswered, row,
            version, close);
      });
  if (!sent) {
    PageRowRead(std::move(*shared), std::move(plan), web::Dispatcher::ReadEnd::kNotSent, nullptr,
                version, close);
  }
}

void Connection::PageRowRead(HttpRequest request,
                             std::shared_ptr<web::Dispatcher::RequestPlan> plan,
                             web::Dispatcher::ReadEnd end, const std::vector<Value>* row,
                             unsigned version, bool close) {
  std::shared_ptr<web::Dispatcher::RequestPlan> next;
  Dispatched done = Dispatch(request, [&](web::ReplyStream* stream) {
    const web::FolderWatch::Scope scope;
    return server_.dispatcher().AfterRead(request, stream, std::move(plan), end, row, &next);
  });
  CarryOut(std::move(request), std::move(done), std::move(next), version, close);
}

template <class Run>
Connection::Dispatched Connection::Dispatch(const HttpRequest& request, Run run) {
  Dispatched done;
  // A HEAD never runs the handlers.
  std::optional<web::PageSpool> spool;  // on the heap only once it holds a reply
  if (request.method == "GET") spool.emplace();
  try {
    done.reply = run(spool ? &*spool : nullptr);
  } catch (const Error& e) {
    metrics::CountError(e);
    server_.log().Line(
        web::RequestLogPrefix(web::LogLevel::kError, FormatIpAddress(peer_), log_head_) + ": " +
        web::LogSafe(e.what()));
    done.reply = StatusReply(e.code() == ErrorCode::kBusy ? 503 : 500);
    // Out of file descriptors, say: a passing lack.
    if (e.code() == ErrorCode::kBusy) done.reply.headers.emplace_back("Retry-After", "1");
    done.reply.client = FormatIpAddress(peer_);
  } catch (const std::exception& e) {
    metrics::CountError(e);
    server_.log().Line(
        web::RequestLogPrefix(web::LogLevel::kError, FormatIpAddress(peer_), log_head_) + ": " +
        web::LogSafe(e.what()));
    done.reply = StatusReply(500);
    done.reply.client = FormatIpAddress(peer_);
  }
  if (spool && spool->began()) done.spool = std::make_unique<web::PageSpool>(std::move(*spool));
  return done;
}

void Connection::RunWaiting(HttpRequest request, std::shared_ptr<web::Dispatcher::RequestPlan> plan,
                            bool page, unsigned version, bool close) {
  state_ = State::kWaiting;
  Disarm();
  server_.RunWaiting(worker_, page,
                     [self = shared_from_this(), request = std::move(request),
                      plan = std::move(plan), version, close]() mutable {
                       // On a waiting or page thread; the connection's loop leaves it
                       // alone meanwhile.
                       Dispatched done = self->Dispatch(request, [&](web::ReplyStream* stream) {
                         return self->server_.dispatcher().Resume(request, stream, std::move(plan));
                       });
                       const bool is_head = request.method == "HEAD";
                       // The reference goes with the result: a connection must end on its
                       // worker's thread (it leaves the worker's list), and the worker may
                       // have replied and dropped every other reference before this task
                       // is destroyed here.
                       asio::io_context& ioc = self->worker_.ioc;
                       asio::post(ioc, [self = std::move(self), done = std::move(done), is_head,
                                        version, close]() mutable {
                         self->SendReply(std::move(done.reply), std::move(done.spool), is_head,
                                         version, close);
                       });
                     });
}

}  // namespace kq::net
