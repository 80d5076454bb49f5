// The state of one event-loop thread of the socket server (server.h), and
// the small pieces its connections share with it. Internal to the server.
//
// A Worker's fields belong to its own thread, but for the atomics that the
// other workers' acceptors read (oldest_idle) and add to (live). AddressKey
// and PageSlot are plain values; a PageSlot gives its place back however it
// is dropped.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "host/net/worker_reads.h"
#include "host/text/address.h"

namespace kq::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

class Connection;

// One thread's loop: an io_context run by that thread alone, its own
// SO_REUSEPORT acceptor on the shared port, and the connections it holds.
struct Worker {
  std::list<Connection*> connections;  // live connections; each removes itself
  std::list<Connection*> idle;         // the idle ones, longest idle first
  // When idle.front() went idle (SteadyClock ticks); kNoneIdle when none is.
  // Read by every worker's acceptor.
  static constexpr SteadyClock::rep kNoneIdle = std::numeric_limits<SteadyClock::rep>::max();
  std::atomic<SteadyClock::rep> oldest_idle{kNoneIdle};
  bool finished = false;  // the loop has returned
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retry{ioc};  // re-accept after an accept error
  asio::steady_timer grace{ioc};  // ends the loop when shutdown takes too long
  bool grace_armed = false;
  asio::steady_timer sweep{ioc};  // closes the connections past their deadline
  bool sweeping = false;          // the sweep timer is armed
  std::string log;                // access log lines not yet written
  bool log_flush_posted = false;
  std::atomic<size_t> live{0};  // its connections, and those on their way to it
  // Its readers of the known visitors' page rows (made at the first); ends
  // before the loop's io_context.
  std::unique_ptr<WorkerReads> reads;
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
inline AddressKey KeyOf(const IpAddress& address) {
  AddressKey key;
  key.v6 = address.v6;
  const size_t n = address.v6 ? 8 : 4;
  for (size_t i = 0; i < n; ++i) key.bits = key.bits << 8 | address.bytes[i];
  return key;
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

}  // namespace kq::net
