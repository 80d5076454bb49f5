// See counter_runner.h.
#include "host/http/counter_runner.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "host/ado/workspace.h"
#include "host/error.h"
#include "host/http/host_ops.h"

namespace kq::http {
namespace {

// Gives, for example, "database busy in Recordset.Open: " and then the message; LogFailure does
// the escaping.
std::string Describe(const Error& e) {
  return std::string(ErrorCodeName(e.code())) + " in " + e.source() + ": " + e.what();
}

// Thrown from the write-lock hook to stop a run whose handlers used a date
// that the reading at the lock changes. Not a std::exception: no handler or
// data-access object takes it for an error of its own.
struct DateChanged {
  Instant at;
};

}  // namespace

// Each pass is a fresh unit of work starting from the instant in now, which RunOnce moves to the
// reading taken at the write lock, so the next pass begins with the new date. The limit ends the
// loop if the date keeps changing.
CounterResult CounterRunner::Run(const CounterCall& call) const {
  CounterResult result;
  Instant now = call.now;
  for (int run = 1; RunOnce(call, now, result) == Attempt::kDateChanged; ++run) {
    if (run == kMaxDateChanges) {
      LogFailure(call, "the clock's date changed while the request waited for the write lock, " +
                           std::to_string(run) + " times");
      result = CounterResult{};
      result.status = CounterResult::Status::kBusy;
      break;
    }
  }
  return result;
}

CounterRunner::Attempt CounterRunner::RunOnce(const CounterCall& call, Instant& now,
                                              CounterResult& result) const {
  const ado::AccessMode mode = call.mode;
  result = CounterResult{};
  ClockReading reading(now);
  // Stays null until BeginWork returns, so the catch blocks test it; it is declared outside the
  // try so that they can reach it.
  std::shared_ptr<ado::Workspace> workspace;
  // Declared before the instance, so they outlive it.
  ClientRequest request(call.client_address);
  ComponentResponse response(regional_, call.stream, call.charset);
  // Logs a failure; once the reply began streaming it can only be given up.
  // True when it was.
  auto failed = [&](const std::string& what) {
    if (!response.streaming()) {
      LogFailure(call, what);
      return false;
    }
    LogFailure(call, what + " (after part of the reply was made)");
    call.stream->Abort();
    result.streamed = true;
    return true;
  };
  try {
    // Declared before the instance so that it is destroyed after it, yet filled only once there is
    // a workspace to give it.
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
    if (mode == ado::AccessMode::kWrite) {
      workspace->SetOnWriteLock([this, &reading, work = workspace.get()] {
        // An engine whose server several machines share keeps the clock.
        const auto server = work->ServerTime();
        const Instant at = server ? Instant{server->first, server->second} : clock_.Read();
        // If a handler used the date at 23:59:59 on 1 March and the lock came at 00:00:01 on 2
        // March, Renew refuses and the run is abandoned. Had no handler used the date, the reading
        // would move to 2 March and the run go on.
        if (!reading.Renew(at)) throw DateChanged{at};
      });
    }
    server.emplace(call.folder, provider_, workspace);
    HostContext context;
    context.request = &request;
    context.response = &response;
    context.server = &*server;
    context.session = call.session;
    context.regional = &regional_;
    context.now = &reading;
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
      // Both flags are taken before the loop below, which clears NextItem and runs items that may
      // write too.
      result.start_wrote = workspace->writes() > 0;
      result.start_handed_on = instance->NextItem != nullptr;
    }
    while (instance->NextItem && !response.Ended()) {
      WebItem* next = instance->NextItem;
      // Cleared before Respond, so that whatever is found there afterwards was set by this item;
      // clearing it later would wipe out the item's own follow-up.
      instance->NextItem = nullptr;
      next->Respond();
    }
    // Comes before the commit, so that an exception from it still leads to a rollback and not to a
    // committed unit without its reply.
    response.Flush();
    workspace->Commit();
    result.status = CounterResult::Status::kOk;
    result.now = reading.instant();
    if (response.streaming()) {
      // Complete only now: a complete reply means a committed unit of work.
      call.stream->Finish();
      result.streamed = true;
    } else {
      result.body = response.TakeBytes();
    }
    return Attempt::kDone;
  } catch (const Error& e) {
    if (workspace) workspace->Rollback();
    // The call to failed stands first so that it runs for every Error. A busy database gives kBusy
    // only while nothing has been streamed, and kFailed after that.
    if (!failed(Describe(e)) && e.code() == ErrorCode::kBusy) {
      result.status = CounterResult::Status::kBusy;
      return Attempt::kDone;
    }
  } catch (const DateChanged& changed) {
    if (workspace) workspace->Rollback();
    // Streamed bytes cannot be taken back, so a rerun is possible only before the first of them.
    if (!response.streaming()) {
      now = changed.at;
      return Attempt::kDateChanged;
    }
    failed("the clock's date changed once the reply had begun");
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
