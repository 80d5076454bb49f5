// See component_runner.h.
#include "host/runtime/component_runner.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "host/ado/workspace.h"
#include "host/core/error.h"
#include "host/metrics/metrics.h"
#include "host/pool/pooled_connection.h"
#include "host/runtime/events.h"
#include "host/runtime/host_ops.h"

namespace kq::web {
namespace {

// "GET /x/KQ_Counter/Default?WCI=VIEW": the request, as the log names it.
std::string RequestLine(const ComponentCall& call) {
  return call.request ? call.request->method + " " + call.request->target : std::string();
}

std::string Describe(const Error& e) {
  return std::string(ErrorCodeName(e.code())) + " in " + e.source() + ": " + e.what();
}

}  // namespace

ComponentResult ComponentRunner::Run(const ComponentCall& call) const {
  ComponentResult result;
  const ado::AccessMode mode = call.mode;
  ClockReading reading(call.now);
  std::shared_ptr<ado::Workspace> workspace;
  // Declared before the instance, so they outlive it.
  ClientRequest request(call.client_address, call.form.query);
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
    std::optional<ComponentServer> server;
    std::unique_ptr<WebClass> instance = registry_.Create(call.component.progid);
    WebItem* item = nullptr;
    if (call.item) {
      item = instance->FindItem(*call.item);
      if (!item) {
        result.status = ComponentResult::Status::kUnknownItem;
        return result;
      }
    }
    workspace = provider_.BeginWork(mode);
    const KnownVisitorForm* known = call.component.known_visitor.get();
    if (mode == ado::AccessMode::kWrite && !call.item && known && known->visitor_read) {
      workspace->SetReadAhead(known->connection_text(call.folder),
                              {known->visitor_read(call.client_address)});
    }
    if (mode == ado::AccessMode::kWrite) {
      workspace->SetOnWriteLock([this, &call, &reading, known, work = workspace.get()] {
        // An engine whose server several machines share keeps the clock.
        const auto server = work->ServerTime();
        Instant at = server ? Instant{server->first, server->second} : clock_.Read();
        if (known && known->day_read && clock_step_back_.count() > 0) {
          at = KeepDay(call, *known, *work, at);
        }
        if (!reading.Renew(at)) {
          throw Error(ErrorCode::kHost, "ComponentRunner",
                      "the write lock came after the handlers had used the date");
        }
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
    context.form = call.form.name;
    context.log = [this, &call](std::string_view warning) {
      log_.Line(RequestLogPrefix(LogLevel::kWarning, call.client_address, RequestLine(call)) +
                " component=" + call.component.progid + ": " + LogSafe(warning));
    };
    instance->Attach(context);
    std::optional<KnownVisitors::UnitRows> watched;
    if (mode == ado::AccessMode::kWrite) {
      // The counter's file is taken now, before any handler reads the clock:
      // they all use the reading made at its write lock, and the hook never
      // finds a date used.
      const auto entered = workspace->Enter("Start");
      workspace->Transaction(call.component.counter_file(call.folder), "Start",
                             find_ != nullptr ? *find_ : ado::Provider::FindFile());
      if (known && !call.item) {
        watched = KnownVisitors::Watch(*known, call.folder, call.client_address, *workspace);
      }
    }

    RaiseEvents(*instance, item, response, [&] {
      result.start_wrote = workspace->writes() > 0;
      result.start_handed_on = instance->NextItem != nullptr;
    });
    response.Flush();
    workspace->Commit();
    result.status = ComponentResult::Status::kOk;
    result.now = reading.instant();
    result.left = std::move(watched);  // what the committed unit left
    if (response.streaming()) {
      // Complete only now: a complete reply means a committed unit of work.
      call.stream->Complete();
      result.streamed = true;
    } else {
      result.body = response.TakeBytes();
    }
    return result;
  } catch (const Error& e) {
    if (workspace) workspace->Rollback();
    metrics::CountError(e.code());
    if (!failed(Describe(e)) && e.code() == ErrorCode::kBusy) {
      result.status = ComponentResult::Status::kBusy;
      return result;
    }
  } catch (const std::exception& e) {
    if (workspace) workspace->Rollback();
    metrics::CountUnexpectedError();
    failed(std::string("unexpected exception: ") + e.what());
  } catch (...) {
    if (workspace) workspace->Rollback();
    metrics::CountUnexpectedError();
    failed("unexpected exception");
  }
  result.status = ComponentResult::Status::kFailed;
  return result;
}

Instant ComponentRunner::KeepDay(const ComponentCall& call, const KnownVisitorForm& form,
                                 ado::Workspace& workspace, Instant at) const {
  // The file's transaction, which the unit has just begun (the write-lock
  // hook runs with the workspace entered).
  ado::PooledConnection& connection =
      workspace.Transaction(form.connection_text(call.folder), "Clock").connection();
  const RegionalSettings& regional = provider_.regional();
  // The day last counted. For a reading on that day or later this read is
  // all the rule costs, and the handlers read the same row next anyway.
  std::optional<Date> day;
  connection.Select(form.last_day_read, regional, provider_.engine(), std::nullopt,
                    [&](const ado::EngineStatement& row, const ado::QueryPlan& plan) {
                      const int field = ado::FindColumn(plan.fields, form.last_day_field);
                      const Value value = field < 0 ? Value() : row.Column(field + 1);
                      if (value.kind() == Value::Kind::kDate) day = value.AsDate();
                      return false;
                    });
  if (!day || !MayKeepDay(at, *day, clock_step_back_)) return at;
  // The reading stands within the bound before that day began: the latest
  // time counted on it tells the step. The visitors of so short a time are
  // few; one counted later than the bound allows ends the look.
  Instant last{*day, TimeOfDay{}};
  bool longer = false;
  connection.Select(form.day_read(regional, *day), regional, provider_.engine(), std::nullopt,
                    [&](const ado::EngineStatement& row, const ado::QueryPlan& plan) {
                      const int field = ado::FindColumn(plan.fields, form.time_field);
                      const Value value = field < 0 ? Value() : row.Column(field + 1);
                      if (value.kind() == Value::Kind::kTime && value.AsTime() > last.time) {
                        last.time = value.AsTime();
                      }
                      longer = SecondsBetween(at, last) >= clock_step_back_.count();
                      return !longer;
                    });
  if (longer) return at;
  const Instant kept = KeepLastCountedDay(at, last, clock_step_back_);
  if (kept.date != at.date && kept_day_warned_.exchange(kept.date.days) != kept.date.days) {
    log_.Line(RequestLogPrefix(LogLevel::kWarning, call.client_address, RequestLine(call)) +
              " component=" + call.component.progid + ": the clock reads " +
              regional.Text(Value(at.date)) + " " + regional.Text(Value(at.time)) + ", " +
              std::to_string(SecondsBetween(at, last)) + " s before the last counted moment " +
              regional.Text(Value(last.date)) + " " + regional.Text(Value(last.time)) +
              " (less than clock_step_back_s); counting on that day at that moment until the "
              "clock reaches it");
  }
  return kept;
}

void ComponentRunner::LogFailure(const ComponentCall& call, std::string_view what) const {
  log_.Line(RequestLogPrefix(LogLevel::kError, call.client_address, RequestLine(call)) +
            " component=" + call.component.progid + ": " + LogSafe(what));
}

}  // namespace kq::web
