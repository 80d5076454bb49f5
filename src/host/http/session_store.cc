// See session_store.h.
#include "host/http/session_store.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "host/ascii.h"
#include "host/error.h"
#include "host/http/url_path.h"

namespace kq::http {
namespace {

bool IsSessionId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void SessionData::Set(std::string_view key, ObjectRef object) {
  std::lock_guard lock(mutex_);
  values_[AsciiLower(key)] = std::move(object);
}

ObjectRef SessionData::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(AsciiLower(key));
  return it == values_.end() ? nullptr : it->second;
}

SessionStore::SessionStore(Options options) : options_(options) {
  if (options_.capacity == 0) options_.capacity = 1;
}

void SessionStore::DropExpired(TimePoint now, Lru& dropped) {
  while (!lru_.empty() && now - lru_.back().last_used > options_.idle_timeout) {
    by_id_.erase(lru_.back().id);
    dropped.splice(dropped.end(), lru_, std::prev(lru_.end()));
  }
}

std::shared_ptr<SessionData> SessionStore::Find(std::string_view id, TimePoint now) {
  if (!IsSessionId(id)) return nullptr;
  const std::string key(id);
  Lru expired;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  DropExpired(now, expired);
  auto it = by_id_.find(key);
  if (it == by_id_.end()) return nullptr;
  it->second->last_used = now;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->data;
}

SessionStore::Created SessionStore::Create(TimePoint now) {
  Created created{NewSessionId(), std::make_shared<SessionData>()};
  // The sessions pushed out are destroyed after the lock is released: their
  // values (record sets and the units of work behind them) take a while to
  // free, and every request would wait for that otherwise.
  Lru evicted;
  Lru fresh;
  fresh.push_front(Entry{created.id, created.data, now});
  {
    std::lock_guard lock(mutex_);
    DropExpired(now, evicted);
    while (lru_.size() >= options_.capacity) {
      by_id_.erase(lru_.back().id);
      evicted.splice(evicted.end(), lru_, std::prev(lru_.end()));
    }
    lru_.splice(lru_.begin(), fresh);
    by_id_[created.id] = lru_.begin();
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
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(ErrorCode::kHost, "Session", "the random source failed");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

}  // namespace kq::http
