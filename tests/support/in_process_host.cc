#include "support/in_process_host.h"

#include "host/ado/workspace.h"

namespace kq::testing {
namespace {

class Request final : public HostRequest {
 public:
  explicit Request(std::string addr) : addr_(std::move(addr)) {}
  std::string ServerVariables(std::string_view key) const override {
    return key == "remote_addr" ? addr_ : "";
  }

 private:
  std::string addr_;
};

class Response final : public HostResponse {
 public:
  explicit Response(const RegionalSettings& r) : regional_(r) {}
  void Write(const Value& v) override {
    if (!ended_) body += regional_.Text(v);
  }
  void End() override { ended_ = true; }
  bool Ended() const override { return ended_; }
  std::string body;

 private:
  const RegionalSettings& regional_;
  bool ended_ = false;
};

class Server final : public HostServer {
 public:
  Server(ado::Provider& p, std::shared_ptr<ado::Workspace> w, std::string folder)
      : provider_(p), workspace_(std::move(w)), folder_(std::move(folder)) {}
  std::string MapPath(std::string_view path) const override {
    if (path != ".") throw Error(ErrorCode::kHost, "Server.MapPath", "only \".\" is mapped");
    return folder_;
  }
  ObjectRef CreateObject(std::string_view progid) override {
    return provider_.CreateObject(progid, workspace_);
  }

 private:
  ado::Provider& provider_;
  std::shared_ptr<ado::Workspace> workspace_;
  std::string folder_;
};

class Session final : public HostSession {
 public:
  explicit Session(std::map<std::string, ObjectRef, std::less<>>& values) : values_(values) {}
  void Set(std::string_view key, ObjectRef object) override {
    values_[std::string(key)] = std::move(object);
  }
  ObjectRef Get(std::string_view key) const override {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, ObjectRef, std::less<>>& values_;
};

}  // namespace

InProcessHost::Result InProcessHost::Run(WebClass& component, std::string_view item,
                                         const std::string& remote_addr, Instant now,
                                         ado::AccessMode mode) {
  Result result;
  auto workspace = provider_.BeginWork(mode);
  Request request(remote_addr);
  Response response(provider_.regional());
  Server server(provider_, workspace, folder_.string());
  Session session(session_values_);
  HostContext context;
  context.request = &request;
  context.response = &response;
  context.server = &server;
  context.session = &session;
  context.regional = &provider_.regional();
  const ClockReading reading(now);
  context.now = &reading;
  context.name_in_url = "Default";
  context.log = [&result](std::string_view w) { result.warnings.emplace_back(w); };
  component.Attach(context);
  component.NextItem = nullptr;
  try {
    if (item.empty()) {
      component.Start();
    } else {
      WebItem* found = component.FindItem(item);
      if (found == nullptr) throw Error(ErrorCode::kNotFound, "host", "no such item");
      found->Respond();
    }
    while (component.NextItem != nullptr && !response.Ended()) {
      WebItem* next = component.NextItem;
      component.NextItem = nullptr;
      next->Respond();
    }
    workspace->Commit();
  } catch (const Error& e) {
    workspace->Rollback();
    result.error = e.code();
    result.error_message = e.what();
  }
  result.body = std::move(response.body);
  result.ended = response.Ended();
  return result;
}

}  // namespace kq::testing
