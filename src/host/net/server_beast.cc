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
// An idle connection (a new one that has sent nothing yet, or one between
// requests) only waits for its socket to become readable: it holds no read
// buffer. Empty lines (CRLF) before a request line are dropped and do not end
// its idleness; the deadline it went idle with stays.
//
// Places: the server holds at most `cap_` connections, counted across the
// workers from the moment one is accepted until its object is gone. The cap
// follows the open-file limit (ConnectionCap), so that the connections cannot
// take the descriptors the databases and the files being sent need. At the
// cap, a new connection takes the place of the connection that has been idle
// longest: each worker keeps its idle connections in the order they went idle
// and publishes when its first one did, so the acceptor picks the worker to
// take the newcomer with one look at each worker, and that worker closes its
// longest-idle connection. When no connection is idle, the newcomer is
// closed. One address (an IPv6 address by its /64 prefix) holds at most
// `max_connections_per_address` connections, except the trusted proxies;
// a connection beyond that is closed as soon as it is accepted.
//
// The access log is gathered per worker and written when the handlers that
// are ready have run: one write for every reply of one turn of the loop.
//
// A request that the dispatcher does not answer on the worker's thread (one
// that may count a visit, or that names a component's item: the statistics
// page, which reads every visitor row of the day) is deferred by it
// (Dispatcher::Handle with `deferred`), and the server resumes it on a thread
// of its own; its reply is then sent from the worker's thread as usual. The
// connection does nothing else meanwhile, and no deadline runs for it: the
// wait is bounded by the database's busy timeout. Counts run on the waiting
// threads (kWaitingThreads of them, so that many counts can share one commit
// while the workers go on serving); pages run on the page threads, so no
// page ever holds up a count.
//
// Pages: at most `max_pages` requests naming an item run at once, each from
// the moment it is deferred to its last byte sent (so the temporary files
// they fill are bounded too); one beyond that gets 503 with "Retry-After: 1". A
// long output (a GET, HTTP/1.1 or HTTP/1.0) goes into a PageSpool (an
// unlinked temporary file) as fast as the page thread makes it; when the
// handlers are done their unit of work has ended and the thread is free, and
// the worker sends the file with its Content-Length, a piece at a time, at
// the client's pace: the memory a page takes is one piece whatever its rows.
// A page that fails after part of it was spooled is answered with a plain
// 500, nothing of it sent. The send gives up when the client stops taking it
// at `page_min_rate` (OnPageWritten): each piece taken moves the deadline on
// by its size over that rate, but never beyond `page_send_timeout` from now.
// A page given up is reset, so the system drops what it still holds of it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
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
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/error.h"
#include "host/net/framing.h"
#include "host/net/serve.h"
#include "host/web/access_log.h"
#include "host/web/dispatcher.h"
#include "host/web/log.h"
#include "host/web/log_targets.h"
#include "host/web/page_spool.h"

namespace kq::net {

using web::AccessEntry;
using web::AccessLogFormat;
using web::ClientRules;
using web::Dispatcher;
using web::DispatcherConfig;
using web::FormatAccessLine;
using web::HeaderList;
using web::HeaderValues;
using web::HttpReply;
using web::HttpRequest;
using web::LogSafe;
using web::LogSink;
using web::LogTargets;
using web::OpenLogTargets;
using web::PageSpool;
using web::ParseAccessLogFormat;
using web::ReplyStream;
using web::StatusReply;
using web::StderrLog;
using web::SwitchLog;
using web::VisitOutcome;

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
// Threads that run the counts, and those that make the pages (see above).
constexpr size_t kWaitingThreads = 64;
constexpr size_t kPageThreads = 4;
// The piece of a spooled page read and sent at once.
constexpr size_t kPagePiece = size_t{64} * 1024;

class Server;
class Connection;

// Throws Error(kConfig) naming the setting that is not a list of addresses
// and CIDR ranges.
ClientRules ParseClientRules(const std::string& trusted_proxies,
                             const std::optional<std::string>& statistics_allow) {
  ClientRules rules;
  rules.trusted_proxies = CidrList::Parse(trusted_proxies);
  if (statistics_allow) {
    try {
      rules.statistics_allow = CidrList::Parse(*statistics_allow);
    } catch (const Error& e) {
      throw Error(ErrorCode::kConfig, "statistics_allow",
                  std::string("statistics_allow: ") + e.what());
    }
  }
  return rules;
}

// One of the `max_pages` places of a page being made or sent; given back
// when dropped.
class PageSlot {
 public:
  PageSlot() = default;
  ~PageSlot() { Release(); }
  PageSlot(const PageSlot&) = delete;
  PageSlot& operator=(const PageSlot&) = delete;

  // False when all are taken.
  bool Take(std::atomic<size_t>& taken, size_t most) {
    size_t now = taken.load();
    do {
      if (now >= most) return false;
    } while (!taken.compare_exchange_weak(now, now + 1));
    taken_ = &taken;
    return true;
  }
  void Release() {
    if (taken_) taken_->fetch_sub(1);
    taken_ = nullptr;
  }

 private:
  std::atomic<size_t>* taken_ = nullptr;
};

// The key by which connections are counted per client address: an IPv4
// address, or the /64 prefix of an IPv6 address (one network's hosts).
struct AddressKey {
  bool v6 = false;
  uint64_t bits = 0;
  friend bool operator==(const AddressKey&, const AddressKey&) = default;
};
struct AddressKeyHash {
  size_t operator()(const AddressKey& key) const {
    return std::hash<uint64_t>()(key.bits) ^ static_cast<size_t>(key.v6);
  }
};
AddressKey KeyOf(const IpAddress& address) {
  AddressKey key;
  key.v6 = address.v6;
  const size_t n = address.v6 ? 8 : 4;
  for (size_t i = 0; i < n; ++i) key.bits = key.bits << 8 | address.bytes[i];
  return key;
}

struct Worker {
  std::list<Connection*> connections;  // live connections; each removes itself
  std::list<Connection*> idle;         // the idle ones, longest idle first
  // When idle.front() went idle (Clock ticks); kNoneIdle when none is. Read
  // by every worker's acceptor.
  static constexpr Clock::rep kNoneIdle = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> oldest_idle{kNoneIdle};
  bool finished = false;  // the loop has returned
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
  // `access`: where access lines go. `log`: every other line. Both are
  // switched to other targets on SIGHUP.
  Server(const ServeConfig& config, const HostPort& endpoint, Dispatcher& dispatcher,
         SwitchLog& log, SwitchLog& access, std::shared_ptr<LogSink> standard_error,
         AccessLogFormat format);
  int Run();
  void Stop();

  Dispatcher& dispatcher() { return dispatcher_; }
  const ServeConfig& config() const { return config_; }
  LogSink& log() { return log_; }
  bool logs_access() const { return access_.enabled(); }
  AccessLogFormat access_format() const { return access_format_.load(); }
  bool stopping() const { return stopping_.load(); }

  // A connection object came into being on the worker (its place is counted
  // since its admission), and went; `claim` is its address's count, if any.
  void Opened(Worker& worker);
  void Closed(Worker& worker, const std::optional<AddressKey>& claim) noexcept;  // ~Connection
  // Runs `task` on a waiting thread, or a page thread for a page; the
  // worker's loop keeps running meanwhile.
  template <class Task>
  void RunWaiting(Worker& worker, bool page, Task task);
  // Takes a place for a page; false when `max_pages` are taken.
  bool TakePage(PageSlot& slot) { return slot.Take(pages_, config_.max_pages); }
  // One access log line, written with the others of this turn of the loop.
  void AccessLine(Worker& worker, std::string_view line);

 private:
  // What an accepted connection brings to the worker that takes it.
  struct Admission {
    IpAddress peer;
    std::optional<AddressKey> claim;  // counted for its address
    bool replaces = false;            // takes the place of an idle connection
  };

  bool Bind(std::string& bound);
  void Accept(Worker& worker);
  // Counts an accepted connection (its address, its place) and hands it to a
  // worker; closes it when its address holds too many, or at the cap when no
  // connection is idle.
  void Admit(Worker& acceptor, tcp::socket socket);
  bool ClaimAddress(const AddressKey& key);
  void ReleaseAddress(const AddressKey& key);
  // A place given up before a connection object took it.
  void Unadmitted(const Admission& admission);
  // Starts an accepted connection on the worker with the fewest (the kernel
  // spreads connections over the acceptors by their addresses, unevenly), or
  // on `target` when given.
  void Place(Worker& acceptor, tcp::socket socket, Admission admission, Worker* target = nullptr);
  void Start(Worker& worker, tcp::socket socket, Admission admission);
  void StopWorker(Worker& worker);
  void Sweep(Worker& worker);
  void ArmSweep(Worker& worker);
  void FlushLog(Worker& worker);

  const ServeConfig& config_;
  HostPort endpoint_;
  Dispatcher& dispatcher_;
  SwitchLog& log_;
  SwitchLog& access_;
  std::shared_ptr<LogSink> standard_error_;
  std::atomic<AccessLogFormat> access_format_;
  // The access_log and error_log in force (worker 0's loop only).
  std::string access_log_, error_log_;
  std::atomic<bool> stopping_{false};
  // Connections admitted and not yet gone, on every worker.
  std::atomic<size_t> connections_{0};
  size_t cap_ = 0;
  std::mutex addresses_mutex_;
  std::unordered_map<AddressKey, size_t, AddressKeyHash> per_address_;
  std::atomic<size_t> pages_{0};  // pages being made or sent
  std::chrono::milliseconds sweep_interval_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<asio::signal_set> signals_;  // on worker 0's loop
  std::optional<asio::signal_set> hangups_;  // SIGHUP, on worker 0's loop
  void WaitForHangup();
  // SIGHUP: the settings read again and put in force, or the running ones
  // kept; the log files opened again.
  void Reload();
  void ReopenLogs(const std::string& access_log, const std::string& error_log);
  asio::thread_pool waiting_{kWaitingThreads};
  asio::thread_pool page_threads_{kPageThreads};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, Worker& worker, tcp::socket socket, const IpAddress& peer,
             const std::optional<AddressKey>& claim);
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
  // Closes an idle connection to make room for a new one.
  void Evict() { Close(); }

 private:
  enum class State { kIdle, kReading, kWaiting, kWriting, kClosing, kClosed };

  void ReadNext();
  // Idle: waits for the socket to become readable, then reads what came.
  void WaitIdle();
  void OnReadable(beast::error_code ec);
  // Joins or leaves the worker's list of idle connections.
  void JoinIdle();
  void LeaveIdle();
  void ReadHead();
  void ReadHeadBytes();
  // The most a request head may take: its line, its fields and the blank line.
  size_t HeadLimit() const;
  void OnRead(beast::error_code ec, size_t n);
  void OnHeadBytes(beast::error_code ec, size_t head_size);
  void OnHead(beast::error_code ec);
  void Refuse(int status);
  void Answer(HttpReply reply, unsigned version);
  // The head of a reply, into head_: the same text Beast would write.
  void FormatHead(int status, const HeaderList& headers, std::optional<uint64_t> content_length,
                  unsigned version, bool close);
  // Sends the dispatcher's reply, or the spooled one.
  void Reply(HttpReply reply, std::unique_ptr<PageSpool> spool, bool is_head, unsigned version,
             bool close);
  void Resume(HttpRequest request, std::shared_ptr<Dispatcher::Deferred> deferred, bool page,
              unsigned version, bool close);
  // The dispatcher's reply from `run` (Handle or Resume, given the spool a
  // GET may use); an exception that escapes it is logged and answered with
  // 500.
  struct Dispatched {
    HttpReply reply;
    std::unique_ptr<PageSpool> spool;  // set when the reply went into it
  };
  template <class Run>
  Dispatched Dispatch(const HttpRequest& request, Run run);
  // Sends a complete spooled reply: the head, then the file a piece at a
  // time (SendPage, OnPageWritten), then PageSent.
  void SendSpooled(std::unique_ptr<PageSpool> spool, const HttpReply& reply, unsigned version);
  void SendPage();
  void OnPageWritten(beast::error_code ec, size_t n);
  void PageSent(beast::error_code ec);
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
  std::optional<std::list<Connection*>::iterator> idle_listed_;
  Clock::time_point idle_since_;
  std::optional<AddressKey> claim_;
  tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  std::unique_ptr<std::array<char, 4096>> drain_;  // only while lingering
  std::string head_;  // the reply being written, when it is held in memory
  std::string body_;
  IpAddress peer_;
  State state_ = State::kIdle;
  bool close_after_ = false;
  bool fresh_ = true;  // nothing received yet

  // The page this connection makes or sends, and where its sending is.
  PageSlot page_slot_;
  std::unique_ptr<PageSpool> spool_;
  std::unique_ptr<char[]> piece_;
  size_t head_sent_ = 0;
  size_t piece_begin_ = 0;
  size_t piece_end_ = 0;
  uint64_t file_sent_ = 0;

  // For the access log line of the request being answered.
  Clock::time_point started_;
  std::chrono::system_clock::time_point arrived_;
  std::string log_head_;
  std::string log_client_;
  std::string log_referer_;  // combined format only
  std::string log_agent_;
  unsigned log_status_ = 0;
  uint64_t log_bytes_ = 0;
  VisitOutcome log_outcome_ = VisitOutcome::kNone;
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

// The CPUs this process may run on (its affinity mask: taskset, a cgroup's
// cpuset), at least 1.
unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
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

// Raises the soft limit of open files to the hard one (as far as the system
// allows) and returns it.
size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    // Under an unlimited hard limit the system's most per process still holds.
    raised.rlim_cur = raised.rlim_max == RLIM_INFINITY ? 1 << 20 : raised.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace

size_t ConnectionCap(size_t open_files, size_t threads, size_t max_connections) {
  // Kept for what is not a connection: standard streams, listeners and event
  // loops, a database connection per running request (the file, its log and
  // its shared memory), and the files being sent, one per reply in flight:
  // a quarter of the limit, and no less than the first ones need.
  const size_t reserve = std::max<size_t>(128 + 4 * threads, open_files / 4);
  size_t cap = open_files > reserve ? open_files - reserve : 0;
  if (max_connections != 0) cap = std::min(cap, max_connections);
  return std::max<size_t>(cap, 1);
}

namespace {

// --- Connection -------------------------------------------------------------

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
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  ReadNext();
}

void Connection::Shutdown() {
  if (state_ == State::kIdle) Close();
}

void Connection::CheckDeadline(Clock::time_point now) {
  if (now < deadline_) return;
  deadline_ = Clock::time_point::max();
  beast::error_code ignored;
  // A page its client is too slow for is reset, so that what the system
  // still holds of it goes at once instead of trickling out after the close.
  if (spool_) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

void Connection::Arm(std::chrono::milliseconds after) { deadline_ = Clock::now() + after; }

void Connection::Disarm() { deadline_ = Clock::time_point::max(); }

void Connection::ReadNext() {
  if (server_.stopping()) return Close();
  parser_.reset();
  auto data = buffer_.cdata();
  buffer_.consume(
      LeadingEmptyLines(std::string_view(static_cast<const char*>(data.data()), data.size())));
  if (buffer_.size() > 0) return ReadHead();  // a pipelined request is waiting
  // Idle: waits for the next request's first bytes, under the first-byte
  // timeout on a new connection, the idle timeout between requests; the
  // header timeout starts when they arrive.
  state_ = State::kIdle;
  Arm(fresh_ ? server_.config().first_byte_timeout : server_.config().idle_timeout);
  buffer_.shrink_to_fit();
  JoinIdle();
  WaitIdle();
}

void Connection::WaitIdle() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->OnReadable(ec); });
}

void Connection::OnReadable(beast::error_code ec) {
  if (ec || state_ != State::kIdle) return Close();  // closed meanwhile, or shut down
  auto space = buffer_.prepare(4096);
  const ssize_t n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return WaitIdle();
  if (n <= 0) return Close();  // gone while idle
  buffer_.commit(static_cast<size_t>(n));
  auto data = buffer_.cdata();
  buffer_.consume(
      LeadingEmptyLines(std::string_view(static_cast<const char*>(data.data()), data.size())));
  if (buffer_.size() == 0) {
    buffer_.shrink_to_fit();
    return WaitIdle();  // empty lines only: still idle, under the same deadline
  }
  LeaveIdle();
  fresh_ = false;
  state_ = State::kReading;
  Arm(server_.config().header_timeout);
  ReadHeadBytes();
}

void Connection::JoinIdle() {
  if (idle_listed_) return;
  idle_since_ = Clock::now();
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
size_t Connection::HeadLimit() const {
  const RequestLimits& limits = server_.config().limits;
  return limits.max_request_line + limits.max_headers_total + 4;
}

void Connection::ReadHeadBytes() {
  const size_t head_limit = HeadLimit();
  auto data = buffer_.cdata();
  // Empty lines before the request line are dropped as they come.
  buffer_.consume(
      LeadingEmptyLines(std::string_view(static_cast<const char*>(data.data()), data.size())));
  data = buffer_.cdata();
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
  if (ec) return OnHeadBytes(ec, 0);
  buffer_.commit(n);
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
    arrived_ = std::chrono::system_clock::now();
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
  const std::string_view head(static_cast<const char*>(data.data()), head_size);
  if (IsAmbiguousHead(head)) {
    Disarm();
    started_ = Clock::now();
    arrived_ = std::chrono::system_clock::now();
    return Refuse(400);
  }
  if (const size_t minor = LaterMinorVersionAt(head); minor != std::string_view::npos) {
    static_cast<char*>(buffer_.data().data())[minor] = '1';  // served as HTTP/1.1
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
  log_referer_.clear();
  log_agent_.clear();
  HttpReply reply = StatusReply(status);
  reply.client = FormatIpAddress(peer_);
  reply.close = true;
  Answer(std::move(reply), 11);
}

void Connection::OnHead(beast::error_code ec) {
  Disarm();
  started_ = Clock::now();
  arrived_ = std::chrono::system_clock::now();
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
  log_referer_.clear();
  log_agent_.clear();
  if (server_.access_format() == AccessLogFormat::kCombined) {
    auto first = [&](std::string_view name) {
      const auto values = HeaderValues(request.headers, name);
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
  const bool close = verdict.close || !message.keep_alive() || server_.stopping();
  const unsigned version = AnsweredVersion(message.version());
  const bool is_head = request.method == "HEAD";
  if (verdict.status != 0) {
    HttpReply reply = StatusReply(verdict.status);
    reply.client = FormatIpAddress(peer_);
    return Reply(std::move(reply), nullptr, is_head, version, close);
  }
  std::shared_ptr<Dispatcher::Deferred> deferred;
  Dispatched done = Dispatch(request, [&](ReplyStream* stream) {
    return server_.dispatcher().Handle(request, stream, &deferred);
  });
  if (deferred) {
    const bool page = Dispatcher::RunsItem(*deferred);
    if (page && !server_.TakePage(page_slot_)) {
      HttpReply busy = StatusReply(503);
      busy.headers.emplace_back("Retry-After", "1");
      busy.client = done.reply.client;
      return Reply(std::move(busy), nullptr, is_head, version, close);
    }
    return Resume(std::move(request), std::move(deferred), page, version, close);
  }
  Reply(std::move(done.reply), std::move(done.spool), is_head, version, close);
}

template <class Run>
Connection::Dispatched Connection::Dispatch(const HttpRequest& request, Run run) {
  Dispatched done;
  // A HEAD never runs the handlers.
  std::optional<PageSpool> spool;  // on the heap only once it holds a reply
  if (request.method == "GET") spool.emplace();
  try {
    done.reply = run(spool ? &*spool : nullptr);
  } catch (const std::exception& e) {
    server_.log().Line("error client=" + FormatIpAddress(peer_) + " \"" + LogSafe(log_head_) +
                       "\": " + LogSafe(e.what()));
    done.reply = StatusReply(500);
    done.reply.client = FormatIpAddress(peer_);
  }
  if (spool && spool->began()) done.spool = std::make_unique<PageSpool>(std::move(*spool));
  return done;
}

void Connection::Resume(HttpRequest request, std::shared_ptr<Dispatcher::Deferred> deferred,
                        bool page, unsigned version, bool close) {
  state_ = State::kWaiting;
  Disarm();
  server_.RunWaiting(
      worker_, page,
      [self = shared_from_this(), request = std::move(request), deferred = std::move(deferred),
       version, close]() mutable {
        // On a waiting or page thread; the connection's loop leaves it
        // alone meanwhile.
        Dispatched done = self->Dispatch(request, [&](ReplyStream* stream) {
          return self->server_.dispatcher().Resume(request, stream, std::move(deferred));
        });
        const bool is_head = request.method == "HEAD";
        asio::post(
            self->worker_.ioc, [self, done = std::move(done), is_head, version, close]() mutable {
              self->Reply(std::move(done.reply), std::move(done.spool), is_head, version, close);
            });
      });
}

void Connection::Reply(HttpReply reply, std::unique_ptr<PageSpool> spool, bool is_head,
                       unsigned version, bool close) {
  if (close || server_.stopping()) reply.close = true;
  if (spool && spool->finished()) return SendSpooled(std::move(spool), reply, version);
  if (spool) {
    // It failed after part of it was spooled: nothing of it went out, so the
    // client gets a plain 500 (the failure is logged).
    HttpReply failed = StatusReply(500);
    failed.client = reply.client;
    failed.outcome = reply.outcome;
    failed.close = reply.close;
    reply = std::move(failed);
  }
  if (is_head) reply.send_body = false;
  Answer(std::move(reply), version);
}

void Connection::SendSpooled(std::unique_ptr<PageSpool> spool, const HttpReply& reply,
                             unsigned version) {
  close_after_ = reply.close;
  log_client_ = reply.client.empty() ? FormatIpAddress(peer_) : reply.client;
  log_outcome_ = reply.outcome;
  log_status_ = static_cast<unsigned>(spool->status());
  log_bytes_ = 0;
  FormatHead(spool->status(), spool->headers(), spool->size(), version, reply.close);
  spool_ = std::move(spool);
  piece_ = std::make_unique<char[]>(kPagePiece);
  head_sent_ = 0;
  piece_begin_ = piece_end_ = 0;
  file_sent_ = 0;
  state_ = State::kWriting;
  Arm(server_.config().page_send_timeout);
  SendPage();
}

void Connection::SendPage() {
  asio::const_buffer piece;
  if (head_sent_ < head_.size()) {
    piece = asio::buffer(head_) + head_sent_;
  } else {
    if (piece_begin_ == piece_end_) {
      const uint64_t left = spool_->size() - file_sent_;
      if (left == 0) return PageSent({});
      const ssize_t n = ::pread(spool_->file().get(), piece_.get(),
                                static_cast<size_t>(std::min<uint64_t>(kPagePiece, left)),
                                static_cast<off_t>(file_sent_));
      if (n <= 0) {
        server_.log().Line("error client=" + log_client_ + " \"" + LogSafe(log_head_) +
                           "\": cannot read the spooled reply: " +
                           (n < 0 ? std::strerror(errno) : "it is shorter than it was"));
        return PageSent(asio::error::broken_pipe);
      }
      piece_begin_ = 0;
      piece_end_ = static_cast<size_t>(n);
    }
    piece = asio::buffer(piece_.get() + piece_begin_, piece_end_ - piece_begin_);
  }
  socket_.async_write_some(piece, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->OnPageWritten(ec, n);
  });
}

void Connection::OnPageWritten(beast::error_code ec, size_t n) {
  if (ec) return PageSent(ec);
  if (head_sent_ < head_.size()) {
    head_sent_ += n;
  } else {
    piece_begin_ += n;
    file_sent_ += n;
  }
  // The client earns time by what it takes: n bytes at the least rate allowed,
  // never more than the timeout ahead. One that takes less than that rate
  // comes to its deadline, however often it takes a little.
  if (deadline_ != Clock::time_point::max()) {
    const ServeConfig& config = server_.config();
    const auto earned = std::chrono::nanoseconds(uint64_t{n} * 1'000'000'000u /
                                                 std::max<uint64_t>(1, config.page_min_rate));
    deadline_ = std::min(Clock::now() + config.page_send_timeout,
                         deadline_ + std::chrono::duration_cast<Clock::duration>(earned));
  }
  SendPage();
}

void Connection::PageSent(beast::error_code ec) {
  Disarm();
  log_bytes_ = file_sent_;
  LogAccess(!ec ? "" : head_sent_ < head_.size() ? "(not sent)" : "(cut short)");
  spool_.reset();
  piece_.reset();
  page_slot_.Release();
  if (ec) return Close();
  if (close_after_) return LingeringClose();
  ReadNext();
}

void Connection::LogAccess(std::string_view note) {
  if (!server_.logs_access()) return;
  AccessEntry entry;
  entry.time = arrived_;
  entry.client = log_client_;
  entry.request = log_head_;
  entry.status = log_status_;
  entry.bytes = log_bytes_;
  entry.milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
  entry.outcome = log_outcome_;
  entry.note = note;
  entry.referer = log_referer_;
  entry.user_agent = log_agent_;
  server_.AccessLine(worker_, FormatAccessLine(server_.access_format(), entry));
}

void Connection::Answer(HttpReply reply, unsigned version) {
  close_after_ = reply.close;
  log_client_ = reply.client.empty() ? FormatIpAddress(peer_) : reply.client;
  log_outcome_ = reply.outcome;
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
  // A reply held in memory: its head is written into the connection's own
  // buffer (kept from reply to reply).
  FormatHead(reply.status, reply.headers, reply.content_length, version, reply.close);
  body_ = std::move(reply.body);
  state_ = State::kWriting;
  Arm(server_.config().write_timeout);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::buffer(body_)};
  asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
    self->OnWritten(ec);
  });
}

void Connection::FormatHead(int status, const HeaderList& headers,
                            std::optional<uint64_t> content_length, unsigned version, bool close) {
  head_.clear();
  head_ += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head_ += std::to_string(status);
  head_ += ' ';
  head_ += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head_ += "\r\nServer: kq-counter\r\n";
  for (const auto& [name, value] : headers) {
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  if (content_length) {
    head_ += "Content-Length: ";
    head_ += std::to_string(*content_length);
    head_ += "\r\n";
  }
  if (version == 11 && close) head_ += "Connection: close\r\n";
  if (version == 10 && !close) head_ += "Connection: keep-alive\r\n";
  head_ += "\r\n";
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
  page_slot_.Release();
  LogAccess(ec ? "(not sent)" : "");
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
  if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
  socket_.async_read_some(asio::buffer(*drain_),
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                            if (ec) return self->Close();
                            self->Linger();
                          });
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  LeaveIdle();
  Disarm();
  beast::error_code ignored;
  socket_.close(ignored);
}

// --- Server -----------------------------------------------------------------

Server::Server(const ServeConfig& config, const HostPort& endpoint, Dispatcher& dispatcher,
               SwitchLog& log, SwitchLog& access, std::shared_ptr<LogSink> standard_error,
               AccessLogFormat format)
    : config_(config),
      endpoint_(endpoint),
      dispatcher_(dispatcher),
      log_(log),
      access_(access),
      standard_error_(std::move(standard_error)),
      access_format_(format),
      access_log_(config.access_log),
      error_log_(config.error_log) {
  // Deadlines are met to within a quarter of the shortest timeout, at most
  // 100 ms late.
  const auto shortest =
      std::min({config_.first_byte_timeout, config_.header_timeout, config_.idle_timeout,
                config_.write_timeout, config_.page_send_timeout, kLingerTime});
  sweep_interval_ =
      std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  unsigned threads = config_.threads;
  if (threads == 0) threads = UsableCpus();
  for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  const size_t open_files = RaiseOpenFileLimit();
  cap_ =
      ConnectionCap(open_files, threads + kWaitingThreads + kPageThreads, config_.max_connections);
  log_.Line("at most " + std::to_string(cap_) + " connections (open-file limit " +
            std::to_string(open_files) + ")");
}

bool Server::Bind(std::string& bound) {
  tcp::endpoint endpoint(ToAsio(endpoint_.address), endpoint_.port);
  // The acceptors share the port through SO_REUSEPORT, which would just as
  // well let them join the listening sockets of another process of this user
  // (another kq-counter) and take part of its traffic without a word. A plain
  // bind, without SO_REUSEPORT, fails on Linux while any socket listens on
  // the port, whatever that socket's options; SO_REUSEADDR keeps connections
  // of an earlier run (TIME_WAIT) from counting as a listener. Port 0 is
  // always a fresh one.
  if (!config_.reuse_port && endpoint.port() != 0) {
    tcp::acceptor probe(workers_.front()->ioc);
    beast::error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec == asio::error::address_in_use) {
      log_.Line("cannot listen on " + FormatHostPort(endpoint_) +
                ": another process holds that port (reuse_port = on shares it)");
      return false;
    }
    if (ec) {
      log_.Line("cannot listen on " + FormatHostPort(endpoint_) + ": " + ec.message());
      return false;
    }
  }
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
        Admit(worker, std::move(socket));
        Accept(worker);
      });
}

void Server::Admit(Worker& acceptor, tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already; the socket closes with its object
  Admission admission;
  admission.peer = FromAsio(remote.address());
  if (config_.max_connections_per_address != 0 &&
      !dispatcher_.clients()->trusted_proxies.Contains(admission.peer)) {
    const AddressKey key = KeyOf(admission.peer);
    if (!ClaimAddress(key)) return;  // that address holds enough
    admission.claim = key;
  }
  if (connections_.fetch_add(1) < cap_) return Place(acceptor, std::move(socket), admission);
  // At the cap: the newcomer goes to the worker whose idle connection has
  // been idle longest, which closes that one to make room.
  Worker* oldest = nullptr;
  Clock::rep since = Worker::kNoneIdle;
  for (const auto& worker : workers_) {
    const Clock::rep its = worker->oldest_idle.load();
    if (its < since) {
      since = its;
      oldest = worker.get();
    }
  }
  if (oldest == nullptr) return Unadmitted(admission);  // every connection is busy
  admission.replaces = true;
  Place(acceptor, std::move(socket), admission, oldest);
}

bool Server::ClaimAddress(const AddressKey& key) {
  std::lock_guard lock(addresses_mutex_);
  size_t& held = per_address_[key];
  if (held >= config_.max_connections_per_address) return false;
  ++held;
  return true;
}

void Server::ReleaseAddress(const AddressKey& key) {
  std::lock_guard lock(addresses_mutex_);
  auto it = per_address_.find(key);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

void Server::Unadmitted(const Admission& admission) {
  --connections_;
  if (admission.claim) ReleaseAddress(*admission.claim);
}

void Server::Place(Worker& acceptor, tcp::socket socket, Admission admission, Worker* target) {
  if (target == nullptr) {
    target = &acceptor;
    for (const auto& worker : workers_) {
      if (worker->live.load(std::memory_order_relaxed) <
          target->live.load(std::memory_order_relaxed)) {
        target = worker.get();
      }
    }
  }
  ++target->live;
  if (target == &acceptor) return Start(acceptor, std::move(socket), std::move(admission));
  beast::error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  OwnedDescriptor fd(ec ? -1 : socket.release(ec));
  if (ec) {
    --target->live;
    return Unadmitted(admission);  // the socket closes with its object
  }
  asio::post(target->ioc, [this, target, protocol, fd = std::move(fd),
                           admission = std::move(admission)]() mutable {
    tcp::socket moved(target->ioc);
    beast::error_code assign_error;
    const int handle = fd.Take();
    moved.assign(protocol, handle, assign_error);
    if (assign_error) ::close(handle);
    if (assign_error || stopping()) {
      --target->live;
      return Unadmitted(admission);
    }
    Start(*target, std::move(moved), std::move(admission));
  });
}

void Server::Start(Worker& worker, tcp::socket socket, Admission admission) {
  if (admission.replaces) {
    if (worker.idle.empty()) {
      // Its idle connections woke up meanwhile: no room after all.
      --worker.live;
      return Unadmitted(admission);
    }
    worker.idle.front()->Evict();
  }
  std::make_shared<Connection>(*this, worker, std::move(socket), admission.peer, admission.claim)
      ->Start();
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
  if (&worker == workers_.front().get()) {
    if (signals_) signals_->cancel();
    if (hangups_) hangups_->cancel();
  }
  std::vector<Connection*> live(worker.connections.begin(), worker.connections.end());
  for (Connection* connection : live) connection->Shutdown();
  if (!worker.connections.empty()) {
    worker.grace.expires_after(config_.shutdown_grace);
    worker.grace.async_wait([&worker](beast::error_code ec) {
      if (!ec) worker.ioc.stop();
    });
  }
}

void Server::WaitForHangup() {
  hangups_->async_wait([this](beast::error_code ec, int) {
    if (ec || stopping()) return;
    Reload();
    WaitForHangup();
  });
}

void Server::Reload() {
  dispatcher_.ForgetKnownVisitors();
  log_.Line("SIGHUP: forgot the callers known as counted today; each is looked up again");
  if (!config_.reload) return ReopenLogs(access_log_, error_log_);
  try {
    Reloaded next = config_.reload();
    const ServeConfig& c = next.config;
    const auto format = ParseAccessLogFormat(c.access_log_format);
    if (!format) {
      throw Error(ErrorCode::kConfig, "access_log_format",
                  "access_log_format must be default or combined");
    }
    ClientRules clients = ParseClientRules(c.trusted_proxies, c.statistics_allow);
    LogTargets targets = OpenLogTargets(c.access_log, c.error_log, standard_error_);
    // Everything is usable: from here on nothing fails.
    if (next.apply) next.apply();
    dispatcher_.SetClients(std::move(clients));
    dispatcher_.sessions().SetIdleTimeout(c.session_timeout);
    access_format_ = *format;
    log_.Set(std::move(targets.error));
    access_.Set(std::move(targets.access));
    access_log_ = c.access_log;
    error_log_ = c.error_log;
    log_.Line("SIGHUP: read the settings again and put them in force; log files opened again");
    if (!next.restart.empty()) {
      std::string names;
      for (const std::string& name : next.restart) names.append(names.empty() ? "" : ", ") += name;
      log_.Line("SIGHUP: changed, but in force only after a restart: " + names);
    }
  } catch (const std::exception& e) {
    log_.Line("SIGHUP: kept the running settings: " + LogSafe(e.what()));
    ReopenLogs(access_log_, error_log_);
  }
}

void Server::ReopenLogs(const std::string& access_log, const std::string& error_log) {
  try {
    LogTargets targets = OpenLogTargets(access_log, error_log, standard_error_);
    log_.Set(std::move(targets.error));
    access_.Set(std::move(targets.access));
    log_.Line("SIGHUP: log files opened again");
  } catch (const std::exception& e) {
    log_.Line("SIGHUP: log files not opened again, still writing to the open ones: " +
              LogSafe(e.what()));
  }
}

void Server::Opened(Worker& worker) {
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
void Server::RunWaiting(Worker& worker, bool page, Task task) {
  // The worker's loop keeps running until the task has posted its result.
  asio::post(page ? page_threads_ : waiting_, [guard = asio::make_work_guard(worker.ioc),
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
  access_.Lines(worker.log);
  worker.log.clear();
}

void Server::Closed(Worker& worker, const std::optional<AddressKey>& claim) noexcept {
  // Neither the address's release nor the timer's cancel throws but when a
  // lock or the timer fails: then the address keeps its place, or the grace
  // period runs out instead.
  try {
    if (claim) ReleaseAddress(*claim);
  } catch (...) {
  }
  --connections_;
  --worker.live;
  if (stopping() && !worker.finished && worker.connections.empty()) {
    try {
      worker.grace.cancel();
    } catch (...) {
    }
  }
}

int Server::Run() {
  std::string bound;
  if (!Bind(bound)) return 1;
  if (config_.handle_signals) {
    signals_.emplace(workers_.front()->ioc, SIGINT, SIGTERM);
    signals_->async_wait([this](beast::error_code ec, int signal_number) {
      if (ec) return;
      log_.Line(std::string(signal_number == SIGINT ? "SIGINT" : "SIGTERM") +
                ": stopping; requests in flight are answered first");
      Stop();
    });
    hangups_.emplace(workers_.front()->ioc, SIGHUP);
    WaitForHangup();
  }
  for (auto& worker : workers_) Accept(*worker);
  log_.Line("listening on " + bound);
  // Whoever started the server learns it is up from its standard error.
  if (config_.error_log != "stderr") StderrLog().Line("listening on " + bound);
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
  page_threads_.join();
  log_.Line("stopped");
  return 0;
}

}  // namespace

int Serve(const ServeConfig& config) {
  auto endpoint = ParseHostPort(config.listen);
  if (!endpoint) {
    throw Error(ErrorCode::kConfig, "listen", "not an ADDR:PORT: " + config.listen);
  }
  const auto format = ParseAccessLogFormat(config.access_log_format);
  if (!format) {
    throw Error(ErrorCode::kConfig, "access_log_format",
                "access_log_format must be default or combined");
  }
  const auto standard_error = std::make_shared<StderrLog>();
  LogTargets targets = OpenLogTargets(config.access_log, config.error_log, standard_error);
  SwitchLog log(std::move(targets.error));
  SwitchLog access(std::move(targets.access));
  ClientRules clients = ParseClientRules(config.trusted_proxies, config.statistics_allow);
  DispatcherConfig dispatch;
  dispatch.root = config.root;
  dispatch.trusted_proxies = std::move(clients.trusted_proxies);
  dispatch.statistics_allow = std::move(clients.statistics_allow);
  dispatch.counter_charset = config.counter_charset;
  dispatch.page_charset = config.page_charset;
  dispatch.sessions.capacity = config.session_capacity;
  dispatch.sessions.idle_timeout = config.session_timeout;
  dispatch.registry = config.registry;
  dispatch.provider = config.provider;
  dispatch.regional = config.regional;
  dispatch.clock = config.clock;
  dispatch.log = &log;
  Dispatcher dispatcher(std::move(dispatch));
  Server server(config, *endpoint, dispatcher, log, access, standard_error, *format);
  return server.Run();
}

}  // namespace kq::net
