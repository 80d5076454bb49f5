// Sessions: the per-caller value store behind Session, and its cookie.
//
// A session is known by a 128-bit id drawn from the kernel's CSPRNG
// (getrandom), sent as the cookie "KQSESSIONID=<32 hex digits>; HttpOnly;
// SameSite=Lax; Path=/" (no expiry date: it lasts as long as the browser
// keeps it). The store only ever finds ids it issued: an unknown id is never
// adopted, the caller gets a new session instead.
//
// The store is bounded: a session idle longer than the idle timeout is gone,
// and when `capacity` sessions are live the least recently used one makes
// room for a new one, so a flood of cookie-less callers cannot exhaust
// memory. A large store (capacity of kShards * 256 and more) is split by id
// into kShards shards of capacity/kShards each, with a lock each; the
// session that makes room is then the least recently used of its shard.
// Times are given by the caller (a steady clock), so tests can age sessions.
//
// SessionStore and SessionData are thread-safe; a SessionData stays valid for
// whoever holds it after it has left the store. Only drawing an id can fail
// (Error(kHost)).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/object.h"

namespace kq::web {

inline constexpr std::string_view kSessionCookieName = "KQSESSIONID";

// What a deferred value is made by: called on the thread that first reads
// it, until it gives the object once (what it throws, that read throws).
using MakeObject = std::function<ObjectRef()>;

// One session's values: objects held by reference under keys (letter case
// ignored). A deferred value is made when its key is first read.
class SessionData {
 public:
  void Set(std::string_view key, ObjectRef object);
  void SetDeferred(std::string_view key, MakeObject make);
  ObjectRef Get(std::string_view key) const;

 private:
  struct Entry {
    ObjectRef object;
    MakeObject make;  // set while the object is still to be made
  };
  mutable std::mutex mutex_;
  mutable std::map<std::string, Entry, std::less<>> values_;
};

class SessionStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Options {
    size_t capacity = 10000;
    std::chrono::seconds idle_timeout{20 * 60};
  };

  explicit SessionStore(Options options);

  // The idleness after which a session is gone, from now on (the capacity
  // stays as made). Thread-safe.
  void SetIdleTimeout(std::chrono::seconds timeout) { idle_seconds_ = timeout.count(); }

  // The live session with this id, now marked as used; null when the id is
  // unknown, malformed or idle past the timeout (then it is dropped).
  std::shared_ptr<SessionData> Find(std::string_view id, TimePoint now);

  struct Created {
    std::string id;
    std::shared_ptr<SessionData> data;
  };
  // A new session under a fresh id. Throws Error(kHost) when the random
  // source fails.
  Created Create(TimePoint now);
  // A new session under a fresh id holding one deferred value: neither its
  // values nor the value are made until Find finds it (its data is null
  // here), so a caller who never comes back with the cookie costs the store
  // its id, its key and a slot. Throws as Create.
  Created CreateDeferred(TimePoint now, std::string_view key, MakeObject make);

  size_t size() const;

 private:
  // An id's 128 bits, the key of the index.
  struct Key {
    uint64_t high = 0;
    uint64_t low = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept {
      // The bits are random already; folding them is hash enough.
      return static_cast<size_t>(key.high ^ (key.low * 0x9E3779B97F4A7C15ULL));
    }
  };
  // The key of a well-formed id (32 lower-case hex digits); nullopt otherwise.
  static std::optional<Key> KeyOf(std::string_view id);

  // A session of a shard, in the shard's slots; a free slot holds no data.
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    Key key;
    std::shared_ptr<SessionData> data;  // null while only deferred
    std::string deferred_key;           // the deferred value, while data is null
    MakeObject deferred;
    TimePoint last_used;
    uint32_t newer = kNone;  // the neighbours in the order of use (free slots: the next free)
    uint32_t older = kNone;
  };
  // The sessions dropped under a shard's lock, destroyed after it is
  // released: their values (record sets and the units of work behind them)
  // take a while to free, and every request would wait for that otherwise.
  struct Dropped {
    std::shared_ptr<SessionData> one;  // the usual case: no allocation
    std::vector<std::shared_ptr<SessionData>> more;
    void Add(std::shared_ptr<SessionData> data);
  };

  static constexpr size_t kShards = 16;
  // One shard: its sessions in a vector of slots, linked in the order of use,
  // and found by an open-addressing index (linear probing, slot number + 1,
  // 0 for empty, at most half full), so that making room for a session
  // touches a few cache lines instead of a list's and a hash map's nodes.
  struct Shard {
    mutable std::mutex mutex;
    size_t capacity = 1;
    size_t live = 0;
    std::vector<Slot> slots;
    std::vector<uint32_t> index;
    uint32_t newest = kNone, oldest = kNone, free = kNone;
  };
  Shard& ShardOf(const Key& key) { return shards_[key.low % shards_.size()]; }
  // With the shard's mutex held: the index position of the key, or of the
  // empty place where it would go.
  static size_t Probe(const Shard& shard, const Key& key);
  static void Unlink(Shard& shard, uint32_t slot);
  static void LinkNewest(Shard& shard, uint32_t slot);
  // Takes the slot's session out of the shard, its data into `dropped`.
  static void Remove(Shard& shard, uint32_t slot, Dropped& dropped);
  static uint32_t Insert(Shard& shard, const Key& key, std::shared_ptr<SessionData> data,
                         TimePoint now);
  // Draws an id, its key from the same bytes.
  static std::string DrawId(Key& key);
  // Makes room in the key's shard and takes a slot there; `fill` completes
  // the slot under the shard's lock.
  template <class Fill>
  void Add(const Key& key, std::shared_ptr<SessionData> data, TimePoint now, Fill fill);
  // With the shard's mutex held: drops the sessions idle past the timeout.
  void DropExpired(Shard& shard, TimePoint now, Dropped& dropped);

  Options options_;
  std::atomic<std::chrono::seconds::rep> idle_seconds_;
  std::vector<Shard> shards_;
};

// The Set-Cookie value that hands a session id to the browser.
std::string SessionCookie(std::string_view id);

// The values of every cookie of that name in Cookie header lines, in order.
std::vector<std::string_view> CookieValues(const std::vector<std::string_view>& cookie_headers,
                                           std::string_view name);

// 128 random bits from the kernel's CSPRNG (drawn in batches per thread)
// as 32 lower-case hex digits.
// Throws Error(kHost) when the source fails.
std::string NewSessionId();

}  // namespace kq::web
