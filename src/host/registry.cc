// See registry.h.
#include "host/registry.h"

#include <mutex>

#include "host/error.h"

namespace kq {
namespace {

// Folds only A to Z, whatever the locale: "KQ_Counter" becomes "kq_counter", while bytes outside
// ASCII stay as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void ComponentRegistry::Register(ComponentInfo info) {
  std::unique_lock lock(mutex_);
  std::string key = Lower(info.progid);
  // A progid that differs only in case from a registered one has the same key, so the later
  // registration replaces the earlier.
  by_progid_.insert_or_assign(std::move(key), std::move(info));
}

bool ComponentRegistry::Unregister(std::string_view progid) {
  std::unique_lock lock(mutex_);
  return by_progid_.erase(Lower(progid)) > 0;
}

std::optional<ComponentInfo> ComponentRegistry::Find(std::string_view progid) const {
  std::shared_lock lock(mutex_);
  auto it = by_progid_.find(Lower(progid));
  if (it == by_progid_.end()) return std::nullopt;
  // A copy made under the lock, so it stays valid when the entry is replaced or erased afterwards.
  return it->second;
}

std::optional<ComponentInfo> ComponentRegistry::FindByNameInUrl(
    std::string_view name_in_url) const {
  std::string wanted = Lower(name_in_url);
  std::shared_lock lock(mutex_);
  // The map is keyed by progid, so this lookup walks the entries; if two share a URL name, the
  // first in map order wins.
  for (const auto& [key, info] : by_progid_) {
    if (Lower(info.name_in_url) == wanted) return info;
  }
  return std::nullopt;
}

std::unique_ptr<WebClass> ComponentRegistry::Create(std::string_view progid) const {
  std::function<std::unique_ptr<WebClass>()> create;
  {
    // Only the copying of the factory is locked; it runs after the release, so a factory may
    // itself call Register without deadlocking.
    std::shared_lock lock(mutex_);
    auto it = by_progid_.find(Lower(progid));
    if (it != by_progid_.end()) create = it->second.create;
  }
  // Empty for an unknown progid and also for a component registered without a factory.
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
