// See counter_runner.h.
#include "host/http/counter_runner.h"

#include <exception>
#include <memory>
#include <optional>

#include "host/ado/workspace.h"
#include "host/error.h"
#include "host/http/host_ops.h"

namespace kq::http {
namespace {

std::string Describe(const Error& e) {
  return std::string(ErrorCodeName(e.code())) + " in " + e.source() + ": " + e.what();
}

}  // namespace

CounterResult CounterRunner::Run(const CounterCall& call) const {
  CounterResult result;
  if (call.write_first) {
    RunOnce(call, ado::AccessMode::kWrite, result);
  } else if (RunOnce(call, ado::AccessMode::kRead, result) == Attempt::kRetryForWrite) {
    if (!call.may_wait) {
      result = CounterResult{};
      result.status = CounterResult::Status::kWouldWait;
      return result;
    }
    RunOnce(call, ado::AccessMode::kWrite, result);
  }
  return result;
}

CounterRunner::Attempt CounterRunner::RunOnce(const CounterCall& call, ado::AccessMode mode,
                                              CounterResult& result) const {
  result = CounterResult{};
  std::shared_ptr<ado::Workspace> workspace;
  // Declared before the instance, so they outlive it.
  ClientRequest request(call.client_address);
  ComponentResponse response(regional_, call.stream);
  // Logs a failure; once the reply began streaming it can only be cut short.
  // True when it was.
  auto failed = [&](const std::string& what) {
    if (!response.streaming()) {
      LogFailure(call, what);
      return false;
    }
    LogFailure(call, what + " (the reply was cut short)");
    call.stream->Abort();
    result.streamed = true;
    return true;
  };
  try {
    std::optional<ComponentServer> server;
    std::unique_ptr<WebClass> instance = registry_.Create(call.component.progid);
    WebItem* item = nullptr;
    if (call.item) {
      item = instance->FindItem(*call.item);
      if (!item) {
        result.status = CounterResult::Status::kUnknownItem;
        return Attempt::kDone;
      }
    }
    workspace = provider_.BeginWork(mode);
    server.emplace(call.folder, provider_, workspace);
    HostContext context;
    context.request = &request;
    context.response = &response;
    context.server = &*server;
    context.session = call.session;
    context.regional = &regional_;
    context.now = call.now;
    context.name_in_url = call.component.name_in_url;
    context.log = [this, &call](std::string_view warning) {
      log_.Line("warning client=" + call.client_address + " \"" + LogSafe(call.request) +
                "\" component=" + call.component.progid + ": " + LogSafe(warning));
    };
    instance->Attach(context);

    if (item) {
      item->Respond();
    } else {
      instance->Start();
    }
    while (instance->NextItem && !response.Ended()) {
      WebItem* next = instance->NextItem;
      instance->NextItem = nullptr;
      next->Respond();
    }
    response.Flush();
    workspace->Commit();
    result.status = CounterResult::Status::kOk;
    if (response.streaming()) {
      // The last chunk only now: a complete reply means a committed unit of work.
      call.stream->Finish();
      result.streamed = true;
    } else {
      result.body = response.TakeBytes();
    }
    return Attempt::kDone;
  } catch (const Error& e) {
    if (workspace) workspace->Rollback();
    if (e.code() == ErrorCode::kNeedWriteLock && mode == ado::AccessMode::kRead &&
        !response.streaming()) {
      return Attempt::kRetryForWrite;
    }
    if (!failed(Describe(e)) && e.code() == ErrorCode::kBusy) {
      result.status = CounterResult::Status::kBusy;
      return Attempt::kDone;
    }
  } catch (const std::exception& e) {
    if (workspace) workspace->Rollback();
    failed(std::string("unexpected exception: ") + e.what());
  } catch (...) {
    if (workspace) workspace->Rollback();
    failed("unexpected exception");
  }
  result.status = CounterResult::Status::kFailed;
  return Attempt::kDone;
}

void CounterRunner::LogFailure(const CounterCall& call, std::string_view what) const {
  log_.Line("error client=" + call.client_address + " \"" + LogSafe(call.request) +
            "\" component=" + call.component.progid + ": " + LogSafe(what));
}

}  // namespace kq::http
