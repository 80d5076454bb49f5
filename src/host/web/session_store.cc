// See session_store.h.
#include "host/web/session_store.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/ascii.h"
#include "host/error.h"
#include "host/text/url_path.h"

namespace kq::web {
// Keys are lower-cased here and in Get, so an object set as "Name" is found as "NAME"; a second
// Set under the same key replaces the first.
void SessionData::Set(std::string_view key, ObjectRef object) {
  std::lock_guard lock(mutex_);
  values_[AsciiLower(key)] = std::move(object);
}

ObjectRef SessionData::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(AsciiLower(key));
  return it == values_.end() ? nullptr : it->second;
}

// Reads the id as two numbers of 16 hex digits each. It takes only the form NewSessionId writes,
// so upper-case digits are refused and each key has a single spelling.
std::optional<SessionStore::Key> SessionStore::KeyOf(std::string_view id) {
  if (id.size() != 32) return std::nullopt;
  uint64_t halves[2] = {0, 0};
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a') + 10;
    } else {
      return std::nullopt;
    }
    // Each digit moves its half up by four bits: "1f" makes 1, then 1 * 16 + 15 = 31. Digits 0 to
    // 15 fill the first half, 16 to 31 the second.
    halves[i / 16] = (halves[i / 16] << 4) | digit;
  }
  return Key{halves[0], halves[1]};
}

SessionStore::SessionStore(Options options)
    : options_(options), idle_seconds_(options.idle_timeout.count()) {
  // Create evicts while a shard holds at least its capacity; with a capacity of 0 that loop would
  // run on into an empty list.
  if (options_.capacity == 0) options_.capacity = 1;
  const size_t shards = options_.capacity >= kShards * 256 ? kShards : 1;
  shards_ = std::vector<Shard>(shards);
  for (size_t i = 0; i < shards; ++i) {
    Shard& shard = shards_[i];
    // The remainder goes one each to the first shards, so the shares add up to the capacity: 5003
    // over 4 shards would be 1251, 1251, 1251 and 1250.
    shard.capacity = options_.capacity / shards + (i < options_.capacity % shards ? 1 : 0);
    shard.by_id.reserve(std::min<size_t>(shard.capacity, 1 << 16));
  }
}

// The caller holds shard.mutex. The list runs from most to least recently used, so the scan from
// the back stops at the first session still within the timeout; one idle for exactly the timeout
// stays.
void SessionStore::DropExpired(Shard& shard, TimePoint now, Lru& dropped) {
  while (!shard.lru.empty() &&
         now - shard.lru.back().last_used > std::chrono::seconds(idle_seconds_.load())) {
    // The key is read from the list node, so the index entry goes before the node moves to
    // dropped.
    shard.by_id.erase(shard.lru.back().key);
    dropped.splice(dropped.end(), shard.lru, std::prev(shard.lru.end()));
  }
}

std::shared_ptr<SessionData> SessionStore::Find(std::string_view id, TimePoint now) {
  const std::optional<Key> key = KeyOf(id);
  if (!key) return nullptr;
  Shard& shard = ShardOf(*key);
  Lru expired;  // destroyed after the lock is released
  std::lock_guard lock(shard.mutex);
  DropExpired(shard, now, expired);
  auto it = shard.by_id.find(*key);
  if (it == shard.by_id.end()) return nullptr;
  it->second->last_used = now;
  // Moving a node within its list keeps iterators valid, so by_id needs no change.
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second);
  // The caller shares ownership, so a session evicted during a request lives until that request
  // lets go of it.
  return it->second->data;
}

SessionStore::Created SessionStore::Create(TimePoint now) {
  Created created{NewSessionId(), std::make_shared<SessionData>()};
  const Key key = *KeyOf(created.id);
  Shard& shard = ShardOf(key);
  // The sessions pushed out are destroyed after the lock is released: their
  // values (record sets and the units of work behind them) take a while to
  // free, and every request would wait for that otherwise.
  Lru evicted;
  Lru fresh;
  fresh.push_front(Entry{key, created.data, now});
  {
    std::lock_guard lock(shard.mutex);
    DropExpired(shard, now, evicted);
    while (shard.lru.size() >= shard.capacity) {
      shard.by_id.erase(shard.lru.back().key);
      evicted.splice(evicted.end(), shard.lru, std::prev(shard.lru.end()));
    }
    shard.lru.splice(shard.lru.begin(), fresh);
    shard.by_id[key] = shard.lru.begin();
  }
  return created;
}

size_t SessionStore::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.lru.size();
  }
  return n;
}

std::string SessionCookie(std::string_view id) {
  return std::string(kSessionCookieName) + "=" + std::string(id) +
         "; HttpOnly; SameSite=Lax; Path=/";
}

// Gives the values of every cookie called name, in header order, as views into the headers, which
// must outlive them. For the name a, the header a="x"; b=1; a=y gives x and y.
std::vector<std::string_view> CookieValues(const std::vector<std::string_view>& cookie_headers,
                                           std::string_view name) {
  std::vector<std::string_view> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  for (std::string_view header : cookie_headers) {
    size_t pos = 0;
    while (pos <= header.size()) {
      size_t semi = header.find(';', pos);
      if (semi == std::string_view::npos) semi = header.size();
      std::string_view pair = trim(header.substr(pos, semi - pos));
      pos = semi + 1;
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      out.push_back(value);
    }
  }
  return out;
}

std::string NewSessionId() {
  // Each thread draws random bytes from the kernel for 32 ids at a time; the
  // bytes of an id are wiped from the pool as it takes them.
  constexpr size_t kIdBytes = 16;
  thread_local uint8_t pool[32 * kIdBytes];
  // Starts as used up, so a thread's first call fills the pool. If the fill throws, used is
  // unchanged and the next call starts it over.
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(ErrorCode::kHost, "Session", "the random source failed");
      }
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(2 * kIdBytes, '0');
  for (size_t i = 0; i < kIdBytes; ++i) {
    const uint8_t b = pool[used + i];
    id[2 * i] = kHex[b >> 4];
    id[2 * i + 1] = kHex[b & 0xF];
  }
  explicit_bzero(pool + used, kIdBytes);
  used += kIdBytes;
  return id;
}

}  // namespace kq::web
