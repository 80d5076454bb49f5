// See session_store.h.
#include "host/runtime/session_store.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/text/url_path.h"

namespace kq::web {
namespace {
// Keeps sessions in memory under random 128-bit ids, split over shards that each have their own
// lock. A shard holds its sessions in a vector of slots; an open-addressed index leads from a key
// to its slot, and a list through the slots runs from the newest used to the oldest. Find and Add
// first drop expired sessions from the old end, and Add then evicts from there until there is
// room. Session data removed this way is destroyed after the lock is released.
constexpr size_t kIdBytes = 16;
void DrawIdBytes(uint8_t (&out)[kIdBytes]);
std::string HexOf(const uint8_t (&bytes)[kIdBytes]);
}  // namespace

void SessionData::Set(std::string_view key, ObjectRef object) {
  std::lock_guard lock(mutex_);
  // Keys are lowered, so "Count" and "count" name one value. A deferred maker under the key is
  // dropped without being run.
  values_[AsciiLower(key)] = Entry{std::move(object), nullptr};
}

void SessionData::SetDeferred(std::string_view key, MakeObject make) {
  std::lock_guard lock(mutex_);
  values_[AsciiLower(key)] = Entry{nullptr, std::move(make)};
}

ObjectRef SessionData::Get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(AsciiLower(key));
  if (it == values_.end()) return nullptr;
  Entry& entry = it->second;
  // Runs with mutex_ held, so two readers at once cannot both make the object; with the maker
  // cleared, later reads return the same one.
  if (entry.make) {
    entry.object = entry.make();
    entry.make = nullptr;
  }
  return entry.object;
}

std::optional<SessionStore::Key> SessionStore::KeyOf(std::string_view id) {
  // Accepts just what HexOf writes, 32 lowercase hex digits, so each key has a single spelling.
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
    // Digits 0 to 15 fill the high half, 16 to 31 the low. Each moves the earlier ones up four
    // bits: "1f" gives 1 * 16 + 15 = 31.
    halves[i / 16] = (halves[i / 16] << 4) | digit;
  }
  return Key{halves[0], halves[1]};
}

SessionStore::SessionStore(Options options)
    : options_(options), idle_seconds_(options.idle_timeout.count()) {
  if (options_.capacity == 0) options_.capacity = 1;
  // Several shards only when each gets room for at least 256 sessions; a single shard evicts in
  // order of use over the whole store.
  const size_t shards = options_.capacity >= kShards * 256 ? kShards : 1;
  shards_ = std::vector<Shard>(shards);
  for (size_t i = 0; i < shards; ++i) {
    Shard& shard = shards_[i];
    shard.capacity = options_.capacity / shards + (i < options_.capacity % shards ? 1 : 0);
    // Room is set aside for at most 65536 sessions; a larger shard grows in Insert. The index size
    // is a power of two because Probe masks the hash: 1000 sessions give 2048 places.
    const size_t expected = std::min<size_t>(shard.capacity, 1 << 16);
    shard.slots.reserve(expected);
    size_t places = 16;
    while (places < 2 * expected) places *= 2;
    shard.index.assign(places, 0);
  }
}

void SessionStore::Dropped::Add(std::shared_ptr<SessionData> data) {
  if (one == nullptr) {
    one = std::move(data);
  } else {
    more.push_back(std::move(data));
  }
}

// Returns the place that holds the key, or the empty place where it would go. The search ends
// because Insert keeps at least half of the places empty.
size_t SessionStore::Probe(const Shard& shard, const Key& key) {
  const size_t mask = shard.index.size() - 1;
  size_t at = KeyHash()(key) & mask;
  while (shard.index[at] != 0 && !(shard.slots[shard.index[at] - 1].key == key)) {
    at = (at + 1) & mask;
  }
  return at;
}

void SessionStore::Unlink(Shard& shard, uint32_t slot) {
  Slot& s = shard.slots[slot];
  if (s.newer == kNone) {
    shard.newest = s.older;
  } else {
    shard.slots[s.newer].older = s.older;
  }
  if (s.older == kNone) {
    shard.oldest = s.newer;
  } else {
    shard.slots[s.older].newer = s.newer;
  }
  s.newer = s.older = kNone;
}

void SessionStore::LinkNewest(Shard& shard, uint32_t slot) {
  Slot& s = shard.slots[slot];
  s.newer = kNone;
  s.older = shard.newest;
  if (shard.newest != kNone) shard.slots[shard.newest].newer = slot;
  shard.newest = slot;
  if (shard.oldest == kNone) shard.oldest = slot;
}

void SessionStore::Remove(Shard& shard, uint32_t slot, Dropped& dropped) {
  // Out of the index, closing the gap behind it (no tombstones): each
  // following entry of the run moves up unless its home lies after the gap.
  const size_t mask = shard.index.size() - 1;
  size_t gap = Probe(shard, shard.slots[slot].key);
  for (size_t at = (gap + 1) & mask; shard.index[at] != 0; at = (at + 1) & mask) {
    const size_t home = KeyHash()(shard.slots[shard.index[at] - 1].key) & mask;
    // "After the gap" goes round the end. With 16 places, the gap at 15 and an entry at 0, home 15
    // moves it into the gap, where a search from 15 would otherwise stop; home 0 leaves it.
    const bool stays = gap <= at ? (gap < home && home <= at) : (gap < home || home <= at);
    if (!stays) {
      shard.index[gap] = shard.index[at];
      gap = at;
    }
  }
  shard.index[gap] = 0;
  Unlink(shard, slot);
  Slot& s = shard.slots[slot];
  if (s.data) dropped.Add(std::move(s.data));
  s.data = nullptr;
  s.deferred = nullptr;
  // The free list reuses older as its link, so Unlink has to come first.
  s.older = shard.free;
  shard.free = slot;
  --shard.live;
}

uint32_t SessionStore::Insert(Shard& shard, const Key& key, std::shared_ptr<SessionData> data,
                              TimePoint now) {
  // A ninth session in 16 places gives 18 > 16, so the index grows to 32.
  if (2 * (shard.live + 1) > shard.index.size()) {
    // At most half full: twice the places, every live session placed anew.
    shard.index.assign(2 * shard.index.size(), 0);
    for (uint32_t at = shard.newest; at != kNone; at = shard.slots[at].older) {
      shard.index[Probe(shard, shard.slots[at].key)] = at + 1;
    }
  }
  uint32_t slot = shard.free;
  if (slot != kNone) {
    shard.free = shard.slots[slot].older;
  } else {
    slot = static_cast<uint32_t>(shard.slots.size());
    shard.slots.emplace_back();
  }
  Slot& s = shard.slots[slot];
  s.key = key;
  s.data = std::move(data);
  s.last_used = now;
  // The place holds slot + 1, as 0 means empty. The key must be new to the shard.
  shard.index[Probe(shard, key)] = slot + 1;
  LinkNewest(shard, slot);
  ++shard.live;
  return slot;
}

void SessionStore::DropExpired(Shard& shard, TimePoint now, Dropped& dropped) {
  const std::chrono::seconds timeout(idle_seconds_.load());
  // The list is in order of use, so the loop stops at the first session still in time. One idle
  // for exactly the timeout stays.
  while (shard.oldest != kNone && now - shard.slots[shard.oldest].last_used > timeout) {
    Remove(shard, shard.oldest, dropped);
  }
}

std::shared_ptr<SessionData> SessionStore::Find(std::string_view id, TimePoint now) {
  const std::optional<Key> key = KeyOf(id);
  if (!key) return nullptr;
  Shard& shard = ShardOf(*key);
  Dropped expired;  // destroyed after the lock is released
  std::lock_guard lock(shard.mutex);
  // Done before the look-up, so a session found past its timeout is dropped here and not revived.
  DropExpired(shard, now, expired);
  const uint32_t found = shard.index[Probe(shard, *key)];
  if (found == 0) return nullptr;
  const uint32_t slot = found - 1;
  Slot& s = shard.slots[slot];
  s.last_used = now;
  Unlink(shard, slot);
  LinkNewest(shard, slot);
  if (!s.data) {
    // The caller came back: its values are made now, the deferred one
    // still when first read.
    s.data = std::make_shared<SessionData>();
    s.data->SetDeferred(s.deferred_key, std::move(s.deferred));
    s.deferred = nullptr;
  }
  return s.data;
}

std::string SessionStore::DrawId(Key& key) {
  // The key from the id's bytes, as KeyOf reads it back from their digits.
  uint8_t bytes[kIdBytes];
  DrawIdBytes(bytes);
  key = Key{};
  for (size_t i = 0; i < kIdBytes; ++i) {
    uint64_t& half = i < kIdBytes / 2 ? key.high : key.low;
    // The first eight bytes make the high half, as the first 16 digits do in KeyOf.
    half = (half << 8) | bytes[i];
  }
  std::string id = HexOf(bytes);
  explicit_bzero(bytes, sizeof bytes);
  return id;
}

template <class Fill>
void SessionStore::Add(const Key& key, std::shared_ptr<SessionData> data, TimePoint now,
                       Fill fill) {
  Shard& shard = ShardOf(key);
  Dropped evicted;  // destroyed after the lock is released
  std::lock_guard lock(shard.mutex);
  DropExpired(shard, now, evicted);
  while (shard.live >= shard.capacity) Remove(shard, shard.oldest, evicted);
  // There is room by now, as each shard's capacity is at least 1. fill runs under the lock, so no
  // Find sees the slot without its deferred maker.
  fill(shard.slots[Insert(shard, key, std::move(data), now)]);
}

SessionStore::Created SessionStore::Create(TimePoint now) {
  Key key;
  Created created{DrawId(key), std::make_shared<SessionData>()};
  Add(key, created.data, now, [](Slot&) {});
  return created;
}

SessionStore::Created SessionStore::CreateDeferred(TimePoint now, std::string_view key_name,
                                                   MakeObject make) {
  Key key;
  Created created{DrawId(key), nullptr};
  // No SessionData is made until Find is given the id, so a caller who never returns costs only
  // the slot and its maker.
  Add(key, nullptr, now, [&](Slot& slot) {
    slot.deferred_key.assign(key_name);
    slot.deferred = std::move(make);
  });
  return created;
}

size_t SessionStore::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    // Locks one shard at a time, so the sum may mix moments while other threads add or remove
    // sessions.
    std::lock_guard lock(shard.mutex);
    n += shard.live;
  }
  return n;
}

std::string SessionCookie(std::string_view id) {
  static constexpr std::string_view kAttributes = "; HttpOnly; SameSite=Lax; Path=/";
  std::string cookie;
  cookie.reserve(kSessionCookieName.size() + 1 + id.size() + kAttributes.size());
  cookie.append(kSessionCookieName).append("=").append(id).append(kAttributes);
  return cookie;
}

std::vector<std::string_view> CookieValues(const std::vector<std::string_view>& cookie_headers,
                                           std::string_view name) {
  // The values are views into the headers' text, which must outlive them. A name sent twice gives
  // both values, in the order sent.
  std::vector<std::string_view> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  for (std::string_view header : cookie_headers) {
    size_t pos = 0;
    // For "a=1; b=2" the pairs end at 3 and 8; pos then becomes 9, past the size, and the loop
    // ends.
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

namespace {

// An id's random bytes: each thread draws them from the kernel for 256 ids
// at a time (one system call per 256 new sessions), and wipes them from its
// pool as it takes them.
void DrawIdBytes(uint8_t (&out)[kIdBytes]) {
  thread_local uint8_t pool[256 * kIdBytes];
  // Starts as if used up, so a thread's first call fills the pool. It returns to 0 only after a
  // full fill, so a call after a failure draws again.
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    size_t got = 0;
    while (got < sizeof pool) {
      ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error(ErrorCode::kHost, "Session", "the random source failed");
      }
      // getrandom may give fewer bytes than asked for when a signal interrupts it, so the loop
      // asks for the rest.
      got += static_cast<size_t>(n);
    }
    used = 0;
  }
  memcpy(out, pool + used, kIdBytes);
  explicit_bzero(pool + used, kIdBytes);
  used += kIdBytes;
}

std::string HexOf(const uint8_t (&bytes)[kIdBytes]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(2 * kIdBytes, '0');
  for (size_t i = 0; i < kIdBytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return id;
}

}  // namespace

// Draws an id without adding it to a store, so Find does not know it.
std::string NewSessionId() {
  uint8_t bytes[kIdBytes];
  DrawIdBytes(bytes);
  std::string id = HexOf(bytes);
  explicit_bzero(bytes, sizeof bytes);
  return id;
}

}  // namespace kq::web
