// See admin_server.h. Boost.Beast, like the public server, but on one thread
// and with none of its limits on many clients: this listener is the
// operator's.
#include "host/net/admin_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "host/core/error.h"
#include "host/metrics/metrics.h"

namespace kq::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr uint32_t kHeadLimit = 8 * 1024;

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out.append(line).append("\n");
  return out;
}

// The health check's runs, one at a time on a thread of their own, and the
// probes that wait for them.
class HealthRunner {
 public:
  using Done = std::function<void(const std::vector<std::string>& problems)>;
  using Clock = std::chrono::steady_clock;

  HealthRunner(HealthCheck check, web::LogSink& log) : check_(std::move(check)), log_(log) {}
  ~HealthRunner() { thread_.join(); }
  HealthRunner(const HealthRunner&) = delete;
  HealthRunner& operator=(const HealthRunner&) = delete;

  // Calls `done`, on the check's thread, with the result of the check that
  // runs now, or of one that starts now when none runs. Without `done`, just
  // starts one when none runs.
  void Probe(Done done) {
    std::lock_guard lock(mutex_);
    if (done) waiting_.push_back(std::move(done));
    if (running_) return;
    running_ = true;
    reported_slow_ = false;
    asio::post(thread_, [this] { Run(); });
  }

  // A probe found the check still running at the bound. When the check has
  // been reading one folder for half the bound or longer, or no check has
  // ended yet: 503 naming the folder being read, logged once per check.
  // Otherwise the check is just long (many counters), and the last one's
  // result answers, with its age.
  std::pair<unsigned, std::string> AtBound() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!running_ || (last_ended_ && now - reading_since_ < AdminServer::kHealthBound / 2)) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *last_ended_);
      const std::string as_of = "(as of the check that ended " + std::to_string(age.count()) +
                                " s ago; the next one runs now)\n";
      if (last_.empty()) return {200, "ok\n" + as_of};
      return {503, "failing\n" + Lines(last_) + as_of};
    }
    std::string problem = (reading_.empty() ? std::string("the counter databases") : reading_) +
                          ": no answer within " +
                          std::to_string(AdminServer::kHealthBound.count()) + " ms";
    if (!reported_slow_) {
      reported_slow_ = true;
      log_.Line("health: failing: " + web::LogSafe(problem));
    }
    return {503, "failing\n" + problem + "\n"};
  }

 private:
  void Run() {
    {
      std::lock_guard lock(mutex_);
      reading_since_ = Clock::now();  // finding the folders, before the first
    }
    std::vector<std::string> problems;
    try {
      if (check_) {
        problems = check_([this](const std::string& folder) {
          std::lock_guard lock(mutex_);
          reading_ = folder;
          reading_since_ = Clock::now();
        });
      }
    } catch (const std::exception& e) {
      problems = {"the check failed: " + std::string(e.what())};
    }
    // A change is logged once: failing (or failing otherwise), or well again.
    if (!last_ended_ || problems != last_) {
      if (problems.empty()) {
        if (last_ended_) log_.Line("health: every counter database answers again");
      } else {
        std::string joined;
        for (const std::string& p : problems) joined.append(joined.empty() ? "" : "; ").append(p);
        log_.Line("health: failing: " + web::LogSafe(joined));
      }
    }
    std::vector<Done> waiting;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      reading_.clear();
      waiting.swap(waiting_);
      last_ = problems;
      last_ended_ = Clock::now();
    }
    for (Done& done : waiting) done(problems);
  }

  HealthCheck check_;
  web::LogSink& log_;
  std::mutex mutex_;
  bool running_ = false;
  bool reported_slow_ = false;
  std::string reading_;
  Clock::time_point reading_since_;
  std::vector<Done> waiting_;
  std::vector<std::string> last_;                // the last check's problems
  std::optional<Clock::time_point> last_ended_;  // when it ended
  asio::thread_pool thread_{1};
};

}  // namespace

class AdminServer::Impl {
 public:
  Impl(HostPort at, HealthCheck health, web::LogSink& log)
      : at_(at), log_(log), health_(std::move(health), log) {}
  ~Impl() {
    if (!thread_.joinable()) return;
    try {
      asio::post(ioc_, [this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        retry_.cancel();
        ioc_.stop();
      });
    } catch (...) {
      ioc_.stop();  // out of memory: the loop stops all the same
    }
    try {
      thread_.join();
    } catch (...) {
    }
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool Start();

 private:
  class Session;
  void Accept();

  HostPort at_;
  web::LogSink& log_;
  size_t sessions_ = 0;  // on the listener's thread
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  asio::steady_timer retry_{ioc_};  // accepts again after an accept error
  HealthRunner health_;             // before the loop's objects go: its probes hold sessions
  std::thread thread_;
};

class AdminServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), timer_(stream_.get_executor()) {
    ++server_.sessions_;
  }
  ~Session() { --server_.sessions_; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Read() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    parser_->body_limit(0);
    stream_.expires_after(kIdleTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(beast::error_code ec) {
    if (ec) {
      const auto& http_category = bhttp::make_error_code(bhttp::error::end_of_stream).category();
      if (ec.category() != http_category || ec == bhttp::error::end_of_stream ||
          ec == bhttp::error::partial_message) {
        return Close();  // gone, reset or timed out
      }
      keep_alive_ = false;
      version_ = 11;
      head_ = false;
      return Reply(400, "bad request\n");
    }
    const auto& request = parser_->get();
    keep_alive_ = request.keep_alive();
    version_ = request.version();
    head_ = request.method() == bhttp::verb::head;
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method() != bhttp::verb::get) return Reply(405, "method not allowed\n");
    if (path == "/metrics") return Reply(200, metrics::Render(), metrics::kContentType);
    if (path == "/healthz") return Health();
    Reply(404, "not found\n");
  }

  void Health() {
    // This probe's answer is given once: by the check, or at the bound.
    auto answered = std::make_shared<bool>(false);
    timer_.expires_after(kHealthBound);
    timer_.async_wait([self = shared_from_this(), answered](beast::error_code ec) {
      if (ec || *answered) return;
      *answered = true;
      auto [status, body] = self->server_.health_.AtBound();
      self->Reply(status, std::move(body));
    });
    // The check's thread hands the references on with the result instead of
    // dropping them there: a session must end on the listener's thread (it
    // counts itself out of the listener's sessions), and the listener may
    // have answered and let go of every other reference first.
    server_.health_.Probe(
        [self = shared_from_this(), answered](const std::vector<std::string>& problems) mutable {
          const auto executor = self->stream_.get_executor();
          asio::post(executor, [self = std::move(self), answered = std::move(answered), problems] {
            if (*answered) return;
            *answered = true;
            self->timer_.cancel();
            if (problems.empty()) return self->Reply(200, "ok\n");
            self->Reply(503, "failing\n" + Lines(problems));
          });
        });
  }

  void Reply(unsigned status, std::string body,
             std::string_view type = "text/plain; charset=utf-8") {
    auto response = std::make_shared<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), version_);
    response->set(bhttp::field::server, "kq-counter");
    response->set(bhttp::field::content_type, type);
    response->set(bhttp::field::cache_control, "no-store");
    if (status == 405) response->set(bhttp::field::allow, "GET");
    response->keep_alive(keep_alive_);
    response->content_length(body.size());
    if (!head_) response->body() = std::move(body);  // a HEAD gets the head alone
    stream_.expires_after(kIdleTimeout);
    bhttp::async_write(stream_, *response,
                       [self = shared_from_this(), response](beast::error_code ec, size_t) {
                         if (ec || !self->keep_alive_) return self->Close();
                         self->Read();
                       });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  Impl& server_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool head_ = false;  // the request is a HEAD
};

bool AdminServer::Impl::Start() {
  const std::string name = FormatHostPort(at_);
  const auto refuse = [&](const std::string& why) {
    log_.Line("cannot listen on " + name + " (admin_listen): " + why);
    return false;
  };
  asio::ip::address address;
  if (at_.address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(at_.address.bytes.begin(), at_.address.bytes.end(), bytes.begin());
    address = asio::ip::address_v6(bytes);
  } else {
    address = asio::ip::address_v4(asio::ip::address_v4::bytes_type{
        at_.address.bytes[0], at_.address.bytes[1], at_.address.bytes[2], at_.address.bytes[3]});
  }
  tcp::endpoint endpoint(address, at_.port);
  // No SO_REUSEPORT: Linux refuses the bind while any socket listens on the
  // port, so a second server cannot take half of the scrapes unnoticed.
  beast::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) return refuse("another process holds that port");
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return refuse(ec.message());
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  log_.Line("admin listener on " + FormatHostPort(HostPort{at_.address, bound.port()}) +
            ": /healthz and /metrics");
  Accept();
  // The first check runs now: a probe soon after finds its result.
  health_.Probe(nullptr);
  thread_ = std::thread([this] {
    while (true) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        log_.Line(std::string("error in the admin listener: ") + web::LogSafe(e.what()));
      }
    }
  });
  return true;
}

void AdminServer::Impl::Accept() {
  acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, say: wait a little instead of spinning.
      log_.Line("admin listener: accept failed: " + ec.message());
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) Accept();
      });
      return;
    }
    if (sessions_ < kMaxConnections) std::make_shared<Session>(*this, std::move(socket))->Read();
    // else it is closed with `socket`
    Accept();
  });
}

std::optional<HostPort> AdminAddress(const std::string& admin_listen, const HostPort& listen) {
  if (admin_listen.empty()) return std::nullopt;
  const auto at = ParseHostPort(admin_listen);
  if (!at) {
    throw Error(ErrorCode::kConfig, "admin_listen",
                "admin_listen is not an ADDR:PORT (or off): " + admin_listen);
  }
  if (at->port != 0 && at->port == listen.port) {
    throw Error(ErrorCode::kConfig, "admin_listen",
                "admin_listen must be on another port than listen");
  }
  return at;
}

AdminServer::AdminServer(HostPort at, HealthCheck health, web::LogSink& log)
    : impl_(std::make_unique<Impl>(at, std::move(health), log)) {}

AdminServer::~AdminServer() = default;

bool AdminServer::Start() { return impl_->Start(); }

}  // namespace kq::net
