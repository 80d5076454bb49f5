// ComponentRunner: runs a component's events for one request, in one unit of
// work, and says what came of it.
//
// For a call it makes a new instance of the component, begins a workspace
// in the call's mode (the dispatcher decides it: a run of Start, which may
// count, has the write lock from its start; an item reads), attaches the host
// operations and raises the request's events (events.h). Each call runs
// once. Success commits the workspace and gives the
// bytes the handlers wrote, in the call's character set (host_ops.h). kBusy rolls back and
// gives kBusy. Any other error or exception (a write in a read workspace,
// kNeedWriteLock, included) rolls back and gives kFailed after one log line
// naming the request and the error (code, source, message; error messages
// carry no secrets).
//
// The clock: the handlers of a read workspace use the call's reading (made
// when the request began). A write workspace reads the clock again as soon
// as it holds the write lock of its file (its turn in the file's write batch,
// inside the file's write transaction), and its handlers use that reading
// from then on, so that the writers of a file count in the order of their
// dates: a request that read the clock before midnight and gets the lock
// after a visit of the new day was counted counts on the new day too. A
// write workspace takes the file its component counts in
// (ComponentInfo::counter_file) before the handlers run, so they see only
// the reading at the lock, and run once.
// A clock set back across midnight by less than `clock_step_back` keeps the
// day last counted (host/core/clock.h: KeepLastCountedDay): the reading at the
// lock is checked against the moment the file's counting last counted, as
// the component's form says where it is kept (the day of the page row,
// and the latest time counted on it, read in the unit's own transaction,
// so with any number of processes on the file), and the unit counts at
// that moment instead, so nothing is purged and no visitor of that day is
// counted again; one warning says so per day kept. A longer step is taken
// as it comes: the unit counts on the earlier date it reads.
// On an engine whose server keeps the clock (PostgreSQL shared by several
// machines), the reading at the lock is the database server's, through the
// unit's own connection; the same rule applies to it.
//
// A run of Start of a component with a KnownVisitorForm has its unit follow
// the page row and the caller's rows (KnownVisitors::Watch), and gives what
// the unit left of them once it has committed, for KnownVisitors::Remember.
//
// With a stream in the call, a long output goes into it (ComponentResponse)
// and the result says so. The stream is then the runner's to end: Complete once
// the workspace has committed; on any failure Abort, after the rollback and
// the log line (a kBusy that comes once streaming began is such a failure).
//
// Thread-safe: Run may be called from many threads at once; each call uses
// only its own instance, workspace and host objects.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "host/ado/provider.h"
#include "host/component/registry.h"
#include "host/component/webclass.h"
#include "host/core/clock.h"
#include "host/http/message.h"
#include "host/logs/log.h"
#include "host/runtime/known_visitors.h"
#include "host/text/charset.h"

namespace kq::ado {
class Workspace;
}

namespace kq::web {

struct ComponentCall {
  ComponentInfo component;
  std::optional<std::string> item;  // nullopt: the Start event
  AnswerForm form;                  // HostContext::form, and the query for "query_string"
  std::string client_address;       // canonical text, for "remote_addr"
  std::string folder;               // Server.MapPath("."), no trailing separator
  Instant now;                      // the reading made when the request began
  HostSession* session = nullptr;
  // The request as the server read it; its method and target name it in
  // the log ("GET /x/KQ_Counter/Default?WCI=VIEW").
  const HttpRequest* request = nullptr;
  ReplyStream* stream = nullptr;  // where a long output may go; null: kept whole
  // kWrite: the run holds the write lock of its component's counter file
  // from before the handlers run, and of any other file from the moment it
  // first touches it, and waits for each (and for the commit) on this
  // thread.
  ado::AccessMode mode = ado::AccessMode::kWrite;
  Charset charset = Charset::kGb2312;  // what the handlers' text becomes
};

struct ComponentResult {
  enum class Status { kOk, kUnknownItem, kBusy, kFailed };
  Status status = Status::kFailed;
  std::string body;       // what the handlers wrote, in the call's charset (kOk, not streamed)
  bool streamed = false;  // it went into the call's stream (kOk or kFailed)
  Instant now;            // the clock reading the committed unit used (kOk)
  // What the Start event did (kOk): it handed on to an item (NextItem), and
  // it wrote before that.
  bool start_handed_on = false;
  bool start_wrote = false;
  // A run of Start of a component with a KnownVisitorForm (kOk): the rows
  // its committed unit left, as it followed them.
  std::optional<KnownVisitors::UnitRows> left;
};

class ComponentRunner {
 public:
  ComponentRunner(const ComponentRegistry& registry, ado::Provider& provider,
                  const RegionalSettings& regional, const Clock& clock, LogSink& log,
                  std::chrono::seconds clock_step_back = std::chrono::seconds(600))
      : registry_(registry),
        provider_(provider),
        regional_(regional),
        clock_(clock),
        log_(log),
        clock_step_back_(clock_step_back) {}

  ComponentResult Run(const ComponentCall& call) const;
  // How a run finds the counter's database file at its path (see
  // ConnectionPool::Find); `find` outlives the runs. Without it, a run
  // looks itself.
  void FindFilesBy(const ado::Provider::FindFile& find) { find_ = &find; }

 private:
  void LogFailure(const ComponentCall& call, std::string_view what) const;
  // The reading at the write lock `at`, or the last counted moment of the
  // call's file when `at` is a step back to keep the day over.
  Instant KeepDay(const ComponentCall& call, const KnownVisitorForm& form,
                  ado::Workspace& workspace, Instant at) const;

  const ComponentRegistry& registry_;
  ado::Provider& provider_;
  const RegionalSettings& regional_;
  const Clock& clock_;
  LogSink& log_;
  const std::chrono::seconds clock_step_back_;
  const ado::Provider::FindFile* find_ = nullptr;
  mutable std::atomic<int32_t> kept_day_warned_{INT32_MIN};  // the day last warned of keeping
};

}  // namespace kq::web
