// See session_store.h.
#include "host/http/session_store.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/ascii.h"
#include "host/error.h"
#include "host/http/url_path.h"

namespace kq::http {
// Keeps web sessions in memory, and makes, writes and reads the ids that name them. Create draws a
// random id and puts a new entry at the front of a list; Find turns an id's text into two
// integers, looks them up and moves the entry to the front, so the list runs from latest to
// longest unused. Expiry and the capacity limit both take from the back. The list and the index
// over it change together under one mutex, while each session's values have a mutex of their own.
void SessionData::Set(std::string_view key, ObjectRef object) {
  std::lock_guard lock(mutex_);
  values_[AsciiLower(key)] = std::move(object);
}

ObjectRef SessionData::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(AsciiLower(key));
  return it == values_.end() ? nullptr : it->second;
}

// Takes exactly the form NewSessionId writes, 32 lowercase hex digits; "A" to "F" are refused, so
// one key has one spelling.
std::optional<SessionStore::Key> SessionStore::KeyOf(std::string_view id) {
  if (id.size() != 32) return std::nullopt;
  uint64_t halves[2] = {0, 0};
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    halves[i / 16] = (halves[i / 16] << 4) | digit;
  }
  return Key{halves[0], halves[1]};
}

SessionStore::SessionStore(Options options) : options_(options) {
  // With a capacity of 0 the eviction loop in Create would go on to an empty list and call back()
  // on it.
  if (options_.capacity == 0) options_.capacity = 1;
  by_id_.reserve(std::min<size_t>(options_.capacity, 1 << 16));
}

// The caller holds mutex_. Looking only at the back is enough because the list is kept in order of
// use. Entries are moved to `dropped`, not freed, so the caller decides when their destructors
// run.
void SessionStore::DropExpired(TimePoint now, Lru& dropped) {
  while (!lru_.empty() && now - lru_.back().last_used > options_.idle_timeout) {
    by_id_.erase(lru_.back().key);
    dropped.splice(dropped.end(), lru_, std::prev(lru_.end()));
  }
}

std::shared_ptr<SessionData> SessionStore::Find(std::string_view id, TimePoint now) {
  const std::optional<Key> key = KeyOf(id);
  if (!key) return nullptr;
  Lru expired;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  DropExpired(now, expired);
  auto it = by_id_.find(*key);
  if (it == by_id_.end()) return nullptr;
  it->second->last_used = now;
  // A splice leaves iterators valid, so the one in by_id_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->data;
}

SessionStore::Created SessionStore::Create(TimePoint now) {
  Created created{NewSessionId(), std::make_shared<SessionData>()};
  const Key key = *KeyOf(created.id);
  // The sessions pushed out are destroyed after the lock is released: their
  // values (record sets and the units of work behind them) take a while to
  // free, and every request would wait for that otherwise.
  Lru evicted;
  Lru fresh;
  fresh.push_front(Entry{key, created.data, now});
  {
    std::lock_guard lock(mutex_);
    DropExpired(now, evicted);
    // Makes room for one more: with a capacity of 2 and 2 held, one goes before the new entry is
    // linked in.
    while (lru_.size() >= options_.capacity) {
      by_id_.erase(lru_.back().key);
      evicted.splice(evicted.end(), lru_, std::prev(lru_.end()));
    }
    lru_.splice(lru_.begin(), fresh);
    by_id_[key] = lru_.begin();
  }
  return created;
}

size_t SessionStore::size() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

std::string SessionCookie(std::string_view id) {
  return std::string(kSessionCookieName) + "=" + std::string(id) +
         "; HttpOnly; SameSite=Lax; Path=/";
}

// Gives every match in header order, duplicates included. The results are views into the headers'
// text, which must outlive them.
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
    // After the last piece `pos` is size + 1, which ends the loop; an empty piece, as after a
    // closing ";", has no "=" and is skipped.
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
    // Reset only once the whole pool is filled: after a throw the pool still counts as used up,
    // and the next call fills it from the start.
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

}  // namespace kq::http
