// InProcessHost: a small host for tests of components. It runs one request's
// events on one instance with the web host's own event loop and host
// operations (host/runtime/events.h, host_ops.h; the text is kept in UTF-8), in
// one unit of work that it commits when the request ends normally and rolls
// back when it fails. It records what was written and the warnings logged.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/ado/provider.h"
#include "host/component/webclass.h"
#include "host/core/error.h"

namespace kq::testing {

// The values of one session, by key.
using SessionValues = std::map<std::string, ObjectRef, std::less<>>;

// A session whose values are those of a map the caller keeps.
class MapSession final : public HostSession {
 public:
  explicit MapSession(SessionValues& values) : values_(values) {}
  void Set(std::string_view key, ObjectRef object) override {
    values_[std::string(key)] = std::move(object);
  }
  ObjectRef Get(std::string_view key) const override {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
  }

 private:
  SessionValues& values_;
};

class InProcessHost {
 public:
  InProcessHost(ado::Provider& provider, std::filesystem::path folder)
      : provider_(provider), folder_(std::move(folder)) {}

  struct Result {
    std::string body;  // UTF-8, as written
    bool ended = false;
    std::optional<ErrorCode> error;
    std::string error_message;
    std::vector<std::string> warnings;
  };

  // item "" raises Start. The unit of work runs in the given mode; a failure
  // (a kNeedWriteLock in kRead included) is reported in the result.
  // `before`, when given, runs with the unit entered before the events, as
  // the host prepares a unit (host/runtime/component_runner.h).
  Result Run(WebClass& component, std::string_view item, const std::string& remote_addr,
             Instant now, ado::AccessMode mode = ado::AccessMode::kWrite,
             const std::function<void(ado::Workspace&)>& before = nullptr);

  // What the session holds under a key (shared by every request of this host).
  ObjectRef SessionValue(std::string_view key) const {
    auto it = session_values_.find(key);
    return it == session_values_.end() ? nullptr : it->second;
  }

 private:
  ado::Provider& provider_;
  std::filesystem::path folder_;
  SessionValues session_values_;
};

}  // namespace kq::testing
