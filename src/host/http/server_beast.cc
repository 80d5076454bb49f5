// The HTTP/1.1 server behind Serve (serve.h), over Boost.Beast and Asio. The
// only file of the host that touches sockets; everything a request means is
// the dispatcher's.
//
// One Worker per thread: an io_context run by that thread alone, its own
// SO_REUSEPORT acceptor on the shared port, and the connections it accepted.
// A Connection lives on its worker's thread only, so it needs no locks; it
// goes idle -> reading the head -> (dispatch) -> writing -> idle ..., with a
// deadline bounding each phase. The deadlines are plain time points, checked
// by one sweep timer per worker (a few times a second while it has
// connections), so setting one costs no system call. Expected network events
// (end of stream, a reset, a timeout) stay error codes here and just close
// the connection.
//
// The access log is gathered per worker and written when the handlers that
// are ready have run: one write for every reply of one turn of the loop.
//
// A request that has to wait for a database's write lock and the commit after
// it (one that counts a visit), or that names a component's item (the
// statistics page, which reads every visitor row of the day), is not run on
// the worker's thread: the dispatcher stops it before it waits or runs
// (Dispatcher::Handle with `deferred`), and the server resumes it on one of
// its waiting threads (kWaitingThreads of them, so that many counts can share
// one commit while the workers go on serving); its reply is then sent from
// the worker's thread as usual. The connection does nothing else meanwhile,
// and no deadline runs for it: the wait is bounded by the database's busy
// timeout.
//
// A reply the dispatcher streams (a long component output, for a GET from an
// HTTP/1.1 client) is written during the dispatch, with blocking writes on the
// connection's socket (StreamedReply); nothing else is pending on the socket
// then. Each write gives up when the socket takes nothing for the write
// timeout, so a client that stops reading cannot hold the thread for longer.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "host/error.h"
#include "host/http/dispatcher.h"
#include "host/http/framing.h"
#include "host/http/log.h"
#include "host/http/serve.h"

namespace kq::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
using Clock = std::chrono::steady_clock;

// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that our last reply is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};
// How much of a request target the access log shows.
constexpr size_t kLoggedTarget = 512;
// Threads that run the requests which wait (see above).
constexpr size_t kWaitingThreads = 64;

class Server;
class Connection;

// A SyncWriteStream over a socket in non-blocking mode: write_some waits for
// the socket to take bytes, at most `timeout` at a time (then timed_out).
class TimedWriter {
 public:
  TimedWriter(tcp::socket& socket, std::chrono::milliseconds timeout)
      : socket_(socket), timeout_(timeout) {}

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    while (true) {
      size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      pollfd p{socket_.native_handle(), POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
      if (ready == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
  std::chrono::milliseconds timeout_;
};

// The ReplyStream of one request (message.h), written straight to the
// connection's socket as the dispatcher makes the reply: the head with
// "Transfer-Encoding: chunked", each Write as one chunk, the last chunk at
// Finish. Abort writes nothing more; the connection then closes. The socket
// is in non-blocking mode (for TimedWriter) from Begin until destruction.
// Lives on the stack of Connection::OnHead, on the connection's thread.
class StreamedReply final : public ReplyStream {
 public:
  StreamedReply(tcp::socket& socket, std::chrono::milliseconds timeout, bool keep_alive)
      : socket_(socket), writer_(socket, timeout), keep_alive_(keep_alive) {}
  ~StreamedReply() override {
    beast::error_code ignored;
    if (began_) socket_.non_blocking(false, ignored);
  }
  StreamedReply(const StreamedReply&) = delete;
  StreamedReply& operator=(const StreamedReply&) = delete;

  bool Begin(int status, const HeaderList& headers) override {
    began_ = true;
    status_ = status;
    socket_.non_blocking(true, ec_);
    if (ec_) return false;
    bhttp::response<bhttp::empty_body> head;
    head.version(11);
    head.result(static_cast<unsigned>(status));
    head.set(bhttp::field::server, "kq-counter");
    for (const auto& [name, value] : headers) head.insert(name, value);
    head.keep_alive(keep_alive_);
    head.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    bhttp::write_header(writer_, serializer, ec_);
    return !ec_;
  }
  bool Write(std::string_view bytes) override {
    if (ec_) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the body
    asio::write(writer_, bhttp::make_chunk(asio::const_buffer(bytes.data(), bytes.size())), ec_);
    if (!ec_) sent_ += bytes.size();
    return !ec_;
  }
  void Finish() override {
    if (!ec_) asio::write(writer_, bhttp::make_chunk_last(), ec_);
    finished_ = !ec_;
  }
  void Abort() override {}

  // What became of it, for the access log and the connection.
  struct Outcome {
    bool finished = false;
    bool failed = false;
    int status = 0;
    uint64_t sent = 0;
  };
  Outcome outcome() const { return {finished_, static_cast<bool>(ec_), status_, sent_}; }

  bool began() const { return began_; }
  // The last chunk went out: the client has the whole reply.
  bool finished() const { return finished_; }
  // A write failed (the client is gone or stopped reading).
  bool failed() const { return static_cast<bool>(ec_); }
  int status() const { return status_; }
  uint64_t sent() const { return sent_; }  // body bytes

 private:
  tcp::socket& socket_;
  TimedWriter writer_;
  bool keep_alive_;
  bool began_ = false;
  bool finished_ = false;
  int status_ = 0;
  uint64_t sent_ = 0;
  beast::error_code ec_;
};

struct Worker {
  std::list<Connection*> connections;  // live connections; each removes itself
  bool finished = false;               // the loop has returned
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry{ioc};  // re-accept after an accept error
  asio::steady_timer grace{ioc};  // ends the loop when shutdown takes too long
  asio::steady_timer sweep{ioc};  // closes the connections past their deadline
  bool sweeping = false;          // the sweep timer is armed
  std::string log;                // access log lines not yet written
  bool log_flush_posted = false;
  std::atomic<size_t> live{0};  // its connections, and those on their way to it
};

// A descriptor on its way from one worker to another; closed unless taken.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Take() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class Server {
 public:
  Server(const ServeConfig& config, const HostPort& endpoint, Dispatcher& dispatcher, LogSink& log);
  int Run();
  void Stop();

  Dispatcher& dispatcher() { return dispatcher_; }
  const ServeConfig& config() const { return config_; }
  LogSink& log() { return log_; }
  bool stopping() const { return stopping_.load(); }

  void Opened(Worker& worker);
  void Closed(Worker& worker) noexcept;  // from ~Connection
  // Runs `task` on a waiting thread; the worker's loop keeps running meanwhile.
  template <class Task>
  void RunWaiting(Worker& worker, Task task);
  // One access log line, written with the others of this turn of the loop.
  void AccessLine(Worker& worker, std::string_view line);

 private:
  bool Bind(std::string& bound);
  void Accept(Worker& worker);
  // Starts an accepted connection on the worker with the fewest (the kernel
  // spreads connections over the acceptors by their addresses, unevenly).
  void Place(Worker& acceptor, tcp::socket socket);
  void StopWorker(Worker& worker);
  void Sweep(Worker& worker);
  void ArmSweep(Worker& worker);
  void FlushLog(Worker& worker);

  const ServeConfig& config_;
  HostPort endpoint_;
  Dispatcher& dispatcher_;
  LogSink& log_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::chrono::milliseconds sweep_interval_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<asio::signal_set> signals_;  // on worker 0's loop
  asio::thread_pool waiting_{kWaitingThreads};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, Worker& worker, tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // The server is stopping: an idle connection closes now, a busy one after
  // its reply.
  void Shutdown();
  // Called by the sweep: a connection whose phase ran out of time closes its
  // socket, so whatever is pending completes with an error.
  void CheckDeadline(Clock::time_point now);

 private:
  enum class State { kIdle, kReading, kWaiting, kWriting, kClosing, kClosed };

  void ReadNext();
  void ReadHead();
  void ReadHeadBytes();
  // The most a request head may take: its line, its fields and the blank line.
  size_t HeadLimit() const;
  void OnRead(beast::error_code ec, size_t n);
  void OnHeadBytes(beast::error_code ec, size_t head_size);
  void OnHead(beast::error_code ec);
  void Refuse(int status);
  void Answer(HttpReply reply, unsigned version);
  // Sends the dispatcher's reply (or ends a streamed one).
  void Reply(HttpReply reply, const std::optional<StreamedReply::Outcome>& streamed, bool is_head,
             unsigned version, bool close);
  void Resume(HttpRequest request, std::shared_ptr<Dispatcher::Deferred> deferred, unsigned version,
              bool close);
  // The dispatcher's reply from `run` (Handle or Resume, given the stream a
  // GET from an HTTP/1.1 client may use); an exception that escapes it is
  // logged and answered with 500.
  struct Dispatched {
    HttpReply reply;
    std::optional<StreamedReply::Outcome> streamed;  // set when the reply went out streamed
  };
  template <class Run>
  Dispatched Dispatch(const HttpRequest& request, unsigned version, bool close, Run run);
  void Streamed(const StreamedReply::Outcome& stream, const HttpReply& reply);
  void LogAccess(std::string_view suffix);
  template <class Body>
  void Send(std::shared_ptr<bhttp::response<Body>> response);
  void OnWritten(beast::error_code ec);
  void LingeringClose();
  void Linger();
  void Close();
  void Arm(std::chrono::milliseconds after);
  void Disarm();

  Server& server_;
  Worker& worker_;
  std::list<Connection*>::iterator listed_;
  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  std::array<char, 4096> drain_{};
  std::string head_;  // the reply being written, when it is held in memory
  std::string body_;
  IpAddress peer_;
  State state_ = State::kIdle;
  bool close_after_ = false;

  // For the access log line of the request being answered.
  Clock::time_point started_;
  std::string log_head_;
  std::string log_client_;
  unsigned log_status_ = 0;
  uint64_t log_bytes_ = 0;
};

IpAddress FromAsio(const asio::ip::address& address) {
  IpAddress out;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return IpAddress::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  auto bytes = address.to_v6().to_bytes();
  out.v6 = true;
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out.Unmapped();
}

asio::ip::address ToAsio(const IpAddress& address) {
  if (!address.v6) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]});
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

// --- Connection -------------------------------------------------------------

Connection::Connection(Server& server, Worker& worker, tcp::socket socket)
    : server_(server), worker_(worker), socket_(std::move(socket)) {
  listed_ = worker_.connections.insert(worker_.connections.end(), this);
  server_.Opened(worker_);
}

Connection::~Connection() {
  worker_.connections.erase(listed_);
  server_.Closed(worker_);
}

void Connection::Start() {
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  tcp::endpoint remote = socket_.remote_endpoint(ec);
  if (ec) return Close();
  peer_ = FromAsio(remote.address());
  ReadNext();
}

void Connection::Shutdown() {
  if (state_ == State::kIdle) Close();
}

void Connection::CheckDeadline(Clock::time_point now) {
  if (now < deadline_) return;
  deadline_ = Clock::time_point::max();
  beast::error_code ignored;
  socket_.close(ignored);
}

void Connection::Arm(std::chrono::milliseconds after) { deadline_ = Clock::now() + after; }

void Connection::Disarm() { deadline_ = Clock::time_point::max(); }

void Connection::ReadNext() {
  if (server_.stopping()) return Close();
  if (buffer_.size() > 0) return ReadHead();  // a pipelined request is waiting
  // Idle: the read waits for the next request's first bytes, under the idle
  // timeout; the header timeout starts when they arrive.
  state_ = State::kIdle;
  Arm(server_.config().idle_timeout);
  ReadHeadBytes();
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
size_t Connection::HeadLimit() const {
  const RequestLimits& limits = server_.config().limits;
  return limits.max_request_line + limits.max_headers_total + 4;
}

void Connection::ReadHeadBytes() {
  const size_t head_limit = HeadLimit();
  auto data = buffer_.cdata();
  const std::string_view held(static_cast<const char*>(data.data()), data.size());
  if (const size_t end = held.find("\r\n\r\n"); end != std::string_view::npos) {
    return OnHeadBytes({}, end + 4);
  }
  if (held.size() >= head_limit) return OnHeadBytes(asio::error::not_found, 0);
  socket_.async_read_some(
      buffer_.prepare(std::min<size_t>(4096, head_limit - held.size())),
      [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(beast::error_code ec, size_t n) {
  if (ec) {
    if (state_ == State::kIdle) return Close();  // gone while idle, or shut down
    return OnHeadBytes(ec, 0);
  }
  buffer_.commit(n);
  if (state_ == State::kIdle) {
    state_ = State::kReading;
    Arm(server_.config().header_timeout);
  }
  ReadHeadBytes();
}

// A head whose lines are folded (a line starting with a blank) or broken by
// a CR or LF alone: such heads are read differently by different parsers,
// the stuff of request smuggling, so they are refused.
static bool IsAmbiguousHead(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return true;
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    if (c == '\n' && i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
      return true;
    }
  }
  return !head.empty() && (head[0] == ' ' || head[0] == '\t');
}

void Connection::OnHeadBytes(beast::error_code ec, size_t head_size) {
  if (ec == asio::error::not_found) {
    // The head passed its limit: a too-long target when the request line
    // alone passed the line limit, too-large fields otherwise.
    Disarm();
    started_ = Clock::now();
    auto data = buffer_.cdata();
    const std::string_view head(static_cast<const char*>(data.data()), data.size());
    const size_t line_end = head.find("\r\n");
    const size_t line = line_end == std::string_view::npos ? head.size() : line_end;
    return Refuse(line > server_.config().limits.max_request_line ? 414 : 431);
  }
  if (ec) {
    Disarm();
    return Close();  // gone, reset or timed out: nothing to answer
  }
  auto data = buffer_.cdata();
  if (IsAmbiguousHead(std::string_view(static_cast<const char*>(data.data()), head_size))) {
    Disarm();
    started_ = Clock::now();
    return Refuse(400);
  }
  // The whole head is in the buffer: parse it here, without another turn of
  // the event loop.
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(HeadLimit()));
  beast::error_code parse_error;
  const size_t used = parser_->put(buffer_.data(), parse_error);
  buffer_.consume(used);
  if (!parse_error && !parser_->is_header_done()) parse_error = bhttp::error::partial_message;
  OnHead(parse_error);
}

void Connection::Refuse(int status) {
  log_head_ = "-";
  HttpReply reply = StatusReply(status);
  reply.client = FormatIpAddress(peer_);
  reply.close = true;
  Answer(std::move(reply), 11);
}

void Connection::OnHead(beast::error_code ec) {
  Disarm();
  started_ = Clock::now();
  if (ec) {
    const auto& http_category = bhttp::make_error_code(bhttp::error::end_of_stream).category();
    if (ec.category() != http_category || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      return Close();  // gone, reset or timed out: nothing to answer
    }
    auto data = buffer_.cdata();
    std::string_view head(static_cast<const char*>(data.data()), data.size());
    size_t line_end = head.find("\r\n");
    int status = 400;
    if (ec == bhttp::error::bad_version) {
      // "HTTP/2.0" is a version we do not speak; "/a b HTTP/1.1" is just bad.
      std::string_view line = head.substr(0, line_end);
      std::string_view version = line.substr(line.rfind(' ') + 1);
      bool well_formed = std::count(line.begin(), line.end(), ' ') == 2 && version.size() == 8 &&
                         version.starts_with("HTTP/") &&
                         std::isdigit(static_cast<unsigned char>(version[5])) &&
                         version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7]));
      if (well_formed) status = 505;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) status = 431;
    return Refuse(status);
  }

  const auto& message = parser_->get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.peer = peer_;
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Long targets are cut in the log; the line stays readable.
  std::string logged_target = request.target.size() > kLoggedTarget
                                  ? request.target.substr(0, kLoggedTarget) + "..."
                                  : request.target;
  log_head_ =
      request.method + " " + logged_target + (message.version() == 10 ? " HTTP/1.0" : " HTTP/1.1");
  HeadVerdict verdict = CheckRequestHead(request.method, request.target, message.version(),
                                         request.headers, server_.config().limits);
  const bool close = verdict.close || !message.keep_alive() || server_.stopping();
  const unsigned version = message.version() == 10 ? 10 : 11;
  const bool is_head = request.method == "HEAD";
  if (verdict.status != 0) {
    HttpReply reply = StatusReply(verdict.status);
    reply.client = FormatIpAddress(peer_);
    return Reply(std::move(reply), std::nullopt, is_head, version, close);
  }
  std::shared_ptr<Dispatcher::Deferred> deferred;
  Dispatched done = Dispatch(request, version, close, [&](ReplyStream* stream) {
    return server_.dispatcher().Handle(request, stream, &deferred);
  });
  if (deferred) return Resume(std::move(request), std::move(deferred), version, close);
  Reply(std::move(done.reply), done.streamed, is_head, version, close);
}

template <class Run>
Connection::Dispatched Connection::Dispatch(const HttpRequest& request, unsigned version,
                                            bool close, Run run) {
  Dispatched done;
  // Chunked replies are HTTP/1.1's; a HEAD never streams.
  std::optional<StreamedReply> stream;
  if (version == 11 && request.method == "GET") {
    stream.emplace(socket_, server_.config().write_timeout, !close);
  }
  try {
    done.reply = run(stream ? &*stream : nullptr);
  } catch (const std::exception& e) {
    server_.log().Line("error client=" + FormatIpAddress(peer_) + " \"" + LogSafe(log_head_) +
                       "\": " + LogSafe(e.what()));
    done.reply = StatusReply(500);
    done.reply.client = FormatIpAddress(peer_);
  }
  if (stream && stream->began()) done.streamed = stream->outcome();
  return done;
}

void Connection::Resume(HttpRequest request, std::shared_ptr<Dispatcher::Deferred> deferred,
                        unsigned version, bool close) {
  state_ = State::kWaiting;
  Disarm();
  server_.RunWaiting(worker_, [self = shared_from_this(), request = std::move(request),
                               deferred = std::move(deferred), version, close]() mutable {
    // On a waiting thread; the connection's loop leaves it alone meanwhile.
    Dispatched done = self->Dispatch(request, version, close, [&](ReplyStream* stream) {
      return self->server_.dispatcher().Resume(request, stream, std::move(deferred));
    });
    const bool is_head = request.method == "HEAD";
    asio::post(self->worker_.ioc,
               [self, done = std::move(done), is_head, version, close]() mutable {
                 self->Reply(std::move(done.reply), done.streamed, is_head, version, close);
               });
  });
}

void Connection::Reply(HttpReply reply, const std::optional<StreamedReply::Outcome>& streamed,
                       bool is_head, unsigned version, bool close) {
  if (close || server_.stopping()) reply.close = true;
  if (streamed) return Streamed(*streamed, reply);
  if (is_head) reply.send_body = false;
  Answer(std::move(reply), version);
}

void Connection::Streamed(const StreamedReply::Outcome& stream, const HttpReply& reply) {
  log_client_ = reply.client.empty() ? FormatIpAddress(peer_) : reply.client;
  log_status_ = static_cast<unsigned>(stream.status);
  log_bytes_ = stream.sent;
  LogAccess(stream.failed ? " (not sent)" : stream.finished ? "" : " (cut short)");
  if (!stream.finished) return Close();
  if (reply.close) return LingeringClose();
  ReadNext();
}

void Connection::LogAccess(std::string_view suffix) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  std::string line;
  line.reserve(log_client_.size() + log_head_.size() + suffix.size() + 48);
  line += log_client_;
  line += " \"";
  line += LogSafe(log_head_);
  line += "\" ";
  line += std::to_string(log_status_);
  line += ' ';
  line += std::to_string(log_bytes_);
  line += ' ';
  line += std::to_string(ms.count());
  line += suffix;
  server_.AccessLine(worker_, line);
}

void Connection::Answer(HttpReply reply, unsigned version) {
  close_after_ = reply.close;
  log_client_ = reply.client.empty() ? FormatIpAddress(peer_) : reply.client;
  log_status_ = static_cast<unsigned>(reply.status);
  log_bytes_ = reply.send_body && reply.content_length ? *reply.content_length : 0;

  auto head = [&](auto& response) {
    response.version(version);
    response.result(static_cast<unsigned>(reply.status));
    response.set(bhttp::field::server, "kq-counter");
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    if (reply.content_length) response.content_length(*reply.content_length);
    response.keep_alive(!reply.close);
  };
  if (!reply.send_body) reply.body.clear();
  if (reply.send_body && reply.file) {
    auto response = std::make_shared<bhttp::response<bhttp::file_body>>();
    beast::file file;
    file.native_handle(reply.file.Release());
    beast::error_code ec;
    response->body().reset(std::move(file), ec);
    if (ec) {
      HttpReply failed = StatusReply(500);
      failed.client = reply.client;
      failed.close = true;
      return Answer(std::move(failed), version);
    }
    head(*response);
    return Send(std::move(response));
  }
  // A reply held in memory: its head is written here into the connection's
  // own buffer (kept from reply to reply), the same text Beast would write.
  head_.clear();
  head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head_ += std::to_string(reply.status);
  head_ += ' ';
  head_ += bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
  head_ += "\r\nServer: kq-counter\r\n";
  for (const auto& [name, value] : reply.headers) {
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  if (reply.content_length) {
    head_ += "Content-Length: ";
    head_ += std::to_string(*reply.content_length);
    head_ += "\r\n";
  }
  if (version == 11 && reply.close) head_ += "Connection: close\r\n";
  if (version == 10 && !reply.close) head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";
  body_ = std::move(reply.body);
  state_ = State::kWriting;
  Arm(server_.config().write_timeout);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::buffer(body_)};
  asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->OnWritten(ec);
  });
}

template <class Body>
void Connection::Send(std::shared_ptr<bhttp::response<Body>> response) {
  state_ = State::kWriting;
  Arm(server_.config().write_timeout);
  auto& message = *response;
  bhttp::async_write(
      socket_, message,
      [self = shared_from_this(), response](beast::error_code ec, size_t) { self->OnWritten(ec); });
}

void Connection::OnWritten(beast::error_code ec) {
  Disarm();
  LogAccess(ec ? " (not sent)" : "");
  if (ec) return Close();
  if (close_after_) return LingeringClose();
  ReadNext();
}

void Connection::LingeringClose() {
  state_ = State::kClosing;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  Arm(kLingerTime);
  Linger();
}

void Connection::Linger() {
  socket_.async_read_some(asio::buffer(drain_),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->Close();
                            self->Linger();
                          });
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  Disarm();
  beast::error_code ignored;
  socket_.close(ignored);
}

// --- Server -----------------------------------------------------------------

Server::Server(const ServeConfig& config, const HostPort& endpoint, Dispatcher& dispatcher,
               LogSink& log)
    : config_(config), endpoint_(endpoint), dispatcher_(dispatcher), log_(log) {
  // Deadlines are met to within a quarter of the shortest timeout, at most
  // 100 ms late.
  const auto shortest =
      std::min({config_.header_timeout, config_.idle_timeout, config_.write_timeout, kLingerTime});
  sweep_interval_ =
      std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  unsigned threads = config_.threads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
}

bool Server::Bind(std::string& bound) {
  tcp::endpoint endpoint(ToAsio(endpoint_.address), endpoint_.port);
  for (auto& worker : workers_) {
    beast::error_code ec;
    auto& acceptor = worker->acceptor.emplace(worker->ioc);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      log_.Line("cannot listen on " + FormatHostPort(endpoint_) + ": " + ec.message());
      return false;
    }
    // Port 0: every other acceptor joins the port the system chose.
    endpoint = acceptor.local_endpoint(ec);
  }
  bound = FormatHostPort(HostPort{FromAsio(endpoint.address()), endpoint.port()});
  if (endpoint.address().is_v6()) {
    // Keep the family the server was told to listen on in the text.
    bound = FormatHostPort(HostPort{endpoint_.address, endpoint.port()});
  }
  return true;
}

void Server::Accept(Worker& worker) {
  worker.acceptor->async_accept(
      worker.ioc, [this, &worker](beast::error_code ec, tcp::socket socket) {
        if (stopping()) return;
        if (ec) {
          // Out of descriptors or memory: wait a little instead of spinning.
          log_.Line("accept failed: " + ec.message());
          worker.retry.expires_after(std::chrono::milliseconds(50));
          worker.retry.async_wait([this, &worker](beast::error_code wait_ec) {
            if (!wait_ec && !stopping()) Accept(worker);
          });
          return;
        }
        if (connections_.load() >= config_.max_connections) {
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          Place(worker, std::move(socket));
        }
        Accept(worker);
      });
}

void Server::Place(Worker& acceptor, tcp::socket socket) {
  Worker* target = &acceptor;
  for (const auto& worker : workers_) {
    if (worker->live.load(std::memory_order_relaxed) <
        target->live.load(std::memory_order_relaxed)) {
      target = worker.get();
    }
  }
  ++target->live;
  if (target == &acceptor) {
    std::make_shared<Connection>(*this, acceptor, std::move(socket))->Start();
    return;
  }
  beast::error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  OwnedDescriptor fd(ec ? -1 : socket.release(ec));
  if (ec) {
    --target->live;
    return;  // the socket closes with its object
  }
  asio::post(target->ioc, [this, target, protocol, fd = std::move(fd)]() mutable {
    tcp::socket moved(target->ioc);
    beast::error_code assign_error;
    const int handle = fd.Take();
    moved.assign(protocol, handle, assign_error);
    if (assign_error || stopping()) {
      if (assign_error) ::close(handle);
      --target->live;
      return;
    }
    std::make_shared<Connection>(*this, *target, std::move(moved))->Start();
  });
}

void Server::Stop() {
  if (stopping_.exchange(true)) return;
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    asio::post(w->ioc, [this, w] { StopWorker(*w); });
  }
}

void Server::StopWorker(Worker& worker) {
  beast::error_code ignored;
  if (worker.acceptor) worker.acceptor->close(ignored);
  worker.retry.cancel();
  if (signals_ && &worker == workers_.front().get()) signals_->cancel();
  std::vector<Connection*> live(worker.connections.begin(), worker.connections.end());
  for (Connection* connection : live) connection->Shutdown();
  if (!worker.connections.empty()) {
    worker.grace.expires_after(config_.shutdown_grace);
    worker.grace.async_wait([&worker](beast::error_code ec) {
      if (!ec) worker.ioc.stop();
    });
  }
}

void Server::Opened(Worker& worker) {
  ++connections_;
  if (!worker.sweeping) ArmSweep(worker);
}

void Server::ArmSweep(Worker& worker) {
  worker.sweeping = true;
  worker.sweep.expires_after(sweep_interval_);
  worker.sweep.async_wait([this, &worker](beast::error_code ec) {
    worker.sweeping = false;
    if (!ec) Sweep(worker);
  });
}

template <class Task>
void Server::RunWaiting(Worker& worker, Task task) {
  // The worker's loop keeps running until the task has posted its result.
  asio::post(waiting_, [guard = asio::make_work_guard(worker.ioc),
                        task = std::move(task)]() mutable { task(); });
}

void Server::Sweep(Worker& worker) {
  const Clock::time_point now = Clock::now();
  // CheckDeadline only closes sockets; the connections leave the list later,
  // when their pending operations complete.
  for (Connection* connection : worker.connections) connection->CheckDeadline(now);
  if (!worker.connections.empty() && !worker.finished) ArmSweep(worker);
}

void Server::AccessLine(Worker& worker, std::string_view line) {
  worker.log += line;
  worker.log += '\n';
  if (worker.log.size() >= size_t{16} * 1024) return FlushLog(worker);
  if (!worker.log_flush_posted) {
    // Runs after the handlers already made ready by this turn of the loop.
    worker.log_flush_posted = true;
    asio::post(worker.ioc, [this, &worker] {
      worker.log_flush_posted = false;
      FlushLog(worker);
    });
  }
}

void Server::FlushLog(Worker& worker) {
  if (worker.log.empty()) return;
  worker.log.pop_back();  // Lines adds the last line break
  log_.Lines(worker.log);
  worker.log.clear();
}

void Server::Closed(Worker& worker) noexcept {
  --connections_;
  --worker.live;
  if (stopping() && !worker.finished && worker.connections.empty()) {
    try {
      worker.grace.cancel();
    } catch (...) {
      // The timer could not be cancelled: the grace period runs out instead.
    }
  }
}

int Server::Run() {
  std::string bound;
  if (!Bind(bound)) return 1;
  if (config_.handle_signals) {
    signals_.emplace(workers_.front()->ioc, SIGINT, SIGTERM);
    signals_->async_wait([this](beast::error_code ec, int) {
      if (!ec) Stop();
    });
  }
  for (auto& worker : workers_) Accept(*worker);
  log_.Line("listening on " + bound);
  if (config_.on_listening) config_.on_listening(bound, [this] { Stop(); });

  auto run = [this](Worker& worker) {
    while (true) {
      try {
        worker.ioc.run();
        FlushLog(worker);
        break;
      } catch (const std::exception& e) {
        log_.Line(std::string("error in the server loop: ") + LogSafe(e.what()));
      }
    }
    worker.finished = true;
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < workers_.size(); ++i) threads.emplace_back(run, std::ref(*workers_[i]));
  run(*workers_.front());
  for (std::thread& thread : threads) thread.join();
  waiting_.join();
  return 0;
}

}  // namespace

int Serve(const ServeConfig& config) {
  auto endpoint = ParseHostPort(config.listen);
  if (!endpoint) {
    throw Error(ErrorCode::kConfig, "listen", "not an ADDR:PORT: " + config.listen);
  }
  StderrLog log;
  DispatcherConfig dispatch;
  dispatch.root = config.root;
  dispatch.trusted_proxies = CidrList::Parse(config.trusted_proxies);
  dispatch.sessions.capacity = config.session_capacity;
  dispatch.sessions.idle_timeout = config.session_timeout;
  dispatch.registry = config.registry;
  dispatch.provider = config.provider;
  dispatch.regional = config.regional;
  dispatch.clock = config.clock;
  dispatch.log = &log;
  Dispatcher dispatcher(std::move(dispatch));
  Server server(config, *endpoint, dispatcher, log);
  return server.Run();
}

}  // namespace kq::http
