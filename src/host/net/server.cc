// See server.h: accepting, placing and sweeping connections, and the loops.
#include "host/net/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "host/files/serving_locks.h"
#include "host/net/connection.h"

namespace kq::net {
namespace {

namespace beast = boost::beast;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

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

}  // namespace

Server::Server(const ServeConfig& config, const HostPort& endpoint, web::Dispatcher& dispatcher,
               web::SwitchLog& log, web::SwitchLog& access,
               std::shared_ptr<web::LogSink> standard_error, web::AccessLogFormat format)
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
  // Every one of them may read or write a counter at once (the workers
  // answer known visitors): each finds an idle connection to it.
  if (config_.provider != nullptr)
    config_.provider->KeepIdle(threads + kWaitingThreads + kPageThreads);
  // Less the descriptors the counter folders' serving locks hold for the
  // process's life (one a counter found at start), which neither the
  // connections nor the databases can have.
  const size_t limit = RaiseOpenFileLimit();
  const size_t locks = serving_locks::HeldCount();
  const size_t open_files = limit > locks ? limit - locks : 0;
  cap_ =
      ConnectionCap(open_files, threads + kWaitingThreads + kPageThreads, config_.max_connections);
  log_.Line("at most " + std::to_string(cap_) + " connections (open-file limit " +
            std::to_string(limit) + ")" +
            (locks == 0 ? std::string()
             : locks == 1
                 ? std::string(", less 1 descriptor held for a counter folder")
                 : ", less " + std::to_string(locks) + " descriptors held for counter folders"));
  if (config_.provider != nullptr) {
    // The databases take half of the descriptors the connections leave, four
    // a database connection (the file, its log, its shared memory, its
    // folder), and no more connections than twice the threads that may hold
    // one at once: a site of thousands of counters keeps as few open as one,
    // each with its page cache, and closes as few at the stop.
    const size_t holders = threads + kWaitingThreads + kPageThreads;
    const size_t spare = open_files > cap_ ? open_files - cap_ : 0;
    const size_t databases = std::clamp<size_t>(spare / 2 / 4, 8, 2 * holders);
    config_.provider->LimitOpen(databases);
    log_.Line("at most " + std::to_string(databases) + " database connections");
  }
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
        if (stopping()) {
          // Accepted before the stop: its request gets its answer.
          if (!ec) Admit(worker, std::move(socket));
          return;
        }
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
  SteadyClock::rep since = Worker::kNoneIdle;
  for (const auto& worker : workers_) {
    const SteadyClock::rep its = worker->oldest_idle.load();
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
  // Stopping, another worker's loop may have ended already.
  if (stopping()) target = &acceptor;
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
    if (assign_error) {
      ::close(handle);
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
  // One that came during the stop (Stopping) is bounded by the grace too.
  if (stopping() && !worker.connections.empty()) ArmGrace(worker);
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
  worker.retry.cancel();
  if (&worker == workers_.front().get()) {
    if (signals_) signals_->cancel();
    if (hangups_) hangups_->cancel();
  }
  std::vector<Connection*> live(worker.connections.begin(), worker.connections.end());
  for (Connection* connection : live) connection->Shutdown();
  if (worker.acceptor) {
    // The connections the system has accepted already are taken, not reset
    // with the listening socket: those whose request has come are answered
    // (Connection::ReadNext), the others closed.
    beast::error_code ec;
    worker.acceptor->non_blocking(true, ec);
    while (!ec) {
      tcp::socket socket(worker.ioc);
      worker.acceptor->accept(socket, ec);
      if (!ec) Admit(worker, std::move(socket));
    }
    worker.acceptor->close(ignored);
  }
  if (!worker.connections.empty()) ArmGrace(worker);
}

void Server::ArmGrace(Worker& worker) {
  if (worker.grace_armed) return;
  worker.grace_armed = true;
  worker.grace.expires_after(config_.shutdown_grace);
  worker.grace.async_wait([&worker](beast::error_code ec) {
    if (!ec) worker.ioc.stop();
  });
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

void Server::Sweep(Worker& worker) {
  const SteadyClock::time_point now = SteadyClock::now();
  // CheckDeadline only closes sockets; the connections leave the list later,
  // when their pending operations complete.
  for (Connection* connection : worker.connections) connection->CheckDeadline(now);
  if (!worker.connections.empty() && !worker.finished) ArmSweep(worker);
}

void Server::AccessLine(Worker& worker, const web::AccessEntry& entry) {
  web::AppendAccessLine(access_format(), entry, worker.log);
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
      worker.grace_armed = false;
    } catch (...) {
    }
  }
}

int Server::Run() {
  std::string bound;
  if (!Bind(bound)) return 1;
  if (config_.handle_signals) WaitForSignals();
  for (auto& worker : workers_) Accept(*worker);
  log_.Line("listening on " + bound);
  // Whoever started the server learns it is up from its standard error.
  if (config_.error_log != "stderr") web::StderrLog().Line("listening on " + bound);
  if (config_.on_listening) config_.on_listening(bound, [this] { Stop(); });

  auto run = [this](Worker& worker) {
    while (true) {
      try {
        worker.ioc.run();
        FlushLog(worker);
        break;
      } catch (const std::exception& e) {
        log_.Line(std::string("error in the server loop: ") + web::LogSafe(e.what()));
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
  settings_thread_.join();
  log_.Line("stopped");
  return 0;
}

}  // namespace kq::net
