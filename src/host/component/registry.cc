// See host/component/registry.h.
#include "host/component/registry.h"

#include <mutex>

#include "host/core/ascii.h"
#include "host/core/error.h"

namespace kq {
namespace {}  // namespace

// Keeps component registrations in one map keyed by lower-cased ProgID. Each entry is an immutable
// shared object: registering again swaps the pointer, so a caller still holding the old entry
// keeps it intact. Lookups share the lock, while Register and Unregister take it exclusively.
void ComponentRegistry::Register(ComponentInfo info) {
  if (!info.counter_file) {
    throw Error(ErrorCode::kConfig, "ComponentRegistry.Register",
                std::string("the component ")
                    .append(info.progid)
                    .append(" names no counter file: its Start runs under that file's write "
                            "lock, taken before its handlers run"));
  }
  std::unique_lock lock(mutex_);
  // Made before info is moved from; "KQ_Counter.Default" gives the key "kq_counter.default".
  std::string key = AsciiLower(info.progid);
  by_progid_.insert_or_assign(std::move(key),
                              std::make_shared<const ComponentInfo>(std::move(info)));
}

bool ComponentRegistry::Unregister(std::string_view progid) {
  std::unique_lock lock(mutex_);
  return by_progid_.erase(AsciiLower(progid)) > 0;
}

std::optional<ComponentInfo> ComponentRegistry::Find(std::string_view progid) const {
  std::shared_lock lock(mutex_);
  auto it = by_progid_.find(AsciiLower(progid));
  if (it == by_progid_.end()) return std::nullopt;
  return *it->second;
}

std::shared_ptr<const ComponentInfo> ComponentRegistry::FindByNameInUrl(
    std::string_view name_in_url) const {
  std::shared_lock lock(mutex_);
  // The key is no help here, so this scans; of two entries with the same name, the lower-cased
  // ProgID that sorts first wins.
  for (const auto& [key, info] : by_progid_) {
    if (EqualsIgnoreCase(info->name_in_url, name_in_url)) return info;
  }
  return nullptr;
}

std::unique_ptr<WebClass> ComponentRegistry::Create(std::string_view progid) const {
  // Copied under the lock but called after its release, so a slow factory delays no Register and
  // one that uses the registry cannot deadlock on mutex_.
  std::function<std::unique_ptr<WebClass>()> create;
  {
    std::shared_lock lock(mutex_);
    auto it = by_progid_.find(AsciiLower(progid));
    if (it != by_progid_.end()) create = it->second->create;
  }
  if (!create) {
    throw Error(ErrorCode::kNotFound, "ComponentRegistry.Create",
                "no component registered as " + std::string(progid));
  }
  std::unique_ptr<WebClass> instance = create();
  if (!instance) {
    throw Error(ErrorCode::kHost, "ComponentRegistry.Create",
                "the component " + std::string(progid) + " made no instance");
  }
  return instance;
}

}  // namespace kq
