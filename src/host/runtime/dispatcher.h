// Dispatcher: turns one parsed request into its reply, with no socket I/O.
//
// Routing, for GET and HEAD (any other method: 405 with "Allow: GET, HEAD"):
//   - the client address is resolved first (forwarded.h); garbage forwarded
//     by a trusted proxy gives 400;
//   - "<folder>/KQ_Counter/<NameInURL>" runs that component for the request
//     (component_runner.h): no "WCI" parameter raises Start, "?WCI=ITEM" raises
//     that item's Respond; an unknown item, an item that only a handler
//     hands on to (ComponentInfo::handed_on_items: DB_ADD), an unknown
//     NameInURL or a folder that has no component folder gives 404, with
//     nothing logged. Success gives 200 with the
//     handlers' text in `counter_charset` for Start (GB2312 by default), in
//     GB2312 for an item, Content-Type "text/html; charset=" naming that set,
//     "Cache-Control: no-store"; kBusy gives 503 with "Retry-After: 1"; any other failure 500
//     with a fixed page. HEAD answers the headers without running anything.
//     Given a stream (the server gives one for every GET), a long output goes
//     into it as it is made (component_runner.h), with those same headers and
//     the cookie of a session started before it began; the reply is then
//     `streamed`, and `close` when the stream was aborted;
//   - "<NameInURL>.<form>" (ComponentInfo::forms: "json", "svg") runs the
//     same events, the component writing its answer in that form, in UTF-8,
//     typed by the suffix (Content-Type with "; charset=utf-8"), "Cache-
//     Control: no-store"; the "json" form adds "Vary: Origin" and an
//     Access-Control-Allow-Origin (below), but for an item, whose
//     statistics_allow goes by the client's address, which a page of any
//     site could borrow. An item in a form is raised only
//     in the forms of `item_forms`, else 404. A known visitor is answered at
//     once in its form as on the plain URL;
//   - "?peek=1" on the plain URL or a form runs the component's peek item
//     (ComponentInfo::peek_item) in a read-only unit on a waiting thread,
//     never under the write lock: the counts, nobody counted, outcome "-";
//   - `embed_origins` set: a form's call whose Origin (else the origin of
//     its Referer) is not listed is answered as a peek; one with neither
//     header counts. The JSON form's Access-Control-Allow-Origin is "*" when
//     the list is unset and for every peek, the caller's origin when listed;
//     the plain URL (an include, whose Referer is the visitor's) is left alone;
//   - "<NameInURL>.js" is the component's script, sent as it is with an
//     ETag and "Cache-Control: public, max-age=3600"; an If-None-Match
//     naming its ETag gets 304;
//   - a client outside `statistics_allow` that names an item gets 404, and
//     an include naming one is left empty for it;
//   - every other path is a static file of the site (site.h): 404 for all that
//     is refused, 301 to "path/" for a folder. An .html/.htm file holding
//     include directives (ssi.h) naming a component URL, relative to the
//     page's folder or to the root, is sent with each replaced by that
//     component's output, in the page's character set, for the same request (same client address,
//     session and clock reading, or the later one a run that counted read at
//     the write lock: component_runner.h); a failing component leaves its
//     include empty. The page's own bytes are sent as they are. Other
//     directives stay. The page's character set is the one its first 1024
//     bytes declare in a meta tag (charset.h), else `page_charset`, else
//     GB2312; Content-Type names it unless it is that last default. A label
//     the counter cannot write is taken as undeclared, with one warning in
//     the log for the page.
// A request that starts a session gets its cookie (session_store.h).
//
// Where a request runs is decided here, and only here, on the thread that
// read it, by one pass over it that makes its plan: a reply now (a static
// file, an error, a page whose includes all answer now, a component call
// answered now), or the rest of the work and the thread it must run on. A
// run of Start for a caller already counted today (known_visitors.h: one
// this process remembers, or finds so stored in the file) is answered at
// once, without the handlers; on a database server a counter URL's Start
// for a caller remembered needs the read of its page row on the event-loop
// thread's reader instead (kReader), and one not remembered goes to the
// writers, whose handlers look it up under the write lock (kWriters), with
// no read of its own before. Any other run of Start needs the writers
// (kWriters): it runs once, from its start, under the write lock of its
// component's counter file (ComponentInfo::counter_file), and waits there
// and for the commit that makes its work durable; after it has committed,
// the caller is remembered from the rows its unit left, with no read, when
// the rules of known_visitors.h allow. An item of a component ("?WCI=VIEW": the
// statistics page reads every visitor row of the day) runs read-only on a
// page thread (kPageThread: pages have threads of their own, so counting
// never waits behind them). A page is read and its includes found once;
// the includes that answer now are answered on the event loop, in order;
// at the first that needs another thread, that include and the ones after
// it run there, each once (and, after one that needed the writers, each
// later Start under the write lock too). Nothing of a request runs twice.
//
// Forget drops what the known visitors remember (the server's SIGHUP).
// SetClients puts new trusted proxies, statistics_allow and embed_origins in force (SIGHUP
// again); a request reads them once, at its start, so it keeps the ones it
// began with.
//
// Threads: Handle may run on many threads at once. Given `plan`, the caller
// is an event loop, which must not wait: Handle answers what answers now and
// otherwise returns an empty reply (but for its `client`) with nothing sent
// and the database unchanged (what answered now is kept in the plan), and
// sets *plan; the caller then carries the
// plan out where PlanRunsOn says: Resume on a waiting or page thread, or,
// for kReader, the read of ReadOf(*plan) on its own reader (OpenReader
// makes one), then AfterRead on the same thread, which may hand the plan on
// to a waiting thread in turn. Without `plan`, everything runs on the
// calling thread. Errors: what a component run meets is its reply (500,
// 503); an Error or other exception that escapes these calls is the
// caller's to log and answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "host/ado/provider.h"
#include "host/component/registry.h"
#include "host/core/clock.h"
#include "host/http/message.h"
#include "host/logs/log.h"
#include "host/runtime/component_runner.h"
#include "host/runtime/known_visitors.h"
#include "host/runtime/last_counts.h"
#include "host/runtime/session_store.h"
#include "host/site/site.h"
#include "host/text/address.h"
#include "host/text/charset.h"

namespace kq::web {

struct DispatcherConfig {
  std::string root;  // the site folder
  CidrList trusted_proxies;
  // The clients (resolved addresses) that may see a component's items (the
  // statistics page); others get 404, as for an unknown item. nullopt: all.
  std::optional<CidrList> statistics_allow;
  // The origins ("https://example.org") whose pages may embed a component's
  // forms; nullopt: any.
  std::optional<std::vector<std::string>> embed_origins;
  // What the counter URL's Start output is written in.
  Charset counter_charset = Charset::kGb2312;
  // The set of a counted page that declares none; nullopt: GB2312, named in
  // no header.
  std::optional<Charset> page_charset;
  SessionStore::Options sessions;
  const ComponentRegistry* registry = nullptr;
  ado::Provider* provider = nullptr;
  const RegionalSettings* regional = nullptr;
  const Clock* clock = nullptr;
  // A clock set back across midnight by less than this keeps the day last
  // counted (component_runner.h); 0: every reading stands.
  std::chrono::seconds clock_step_back{600};
  LogSink* log = nullptr;
  // Told of each count committed (last_counts.h); null: none is.
  LastCounts* last_counts = nullptr;
  // The time base of session idleness; tests turn it forward.
  std::function<SessionStore::TimePoint()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Who the clients are and what they may see: read again on SIGHUP.
struct ClientRules {
  CidrList trusted_proxies;
  std::optional<CidrList> statistics_allow;
  std::optional<std::vector<std::string>> embed_origins;
};

class Dispatcher {
 public:
  // Throws Error(kConfig) when the root is not a folder or a pointer is null.
  explicit Dispatcher(DispatcherConfig config);

  // `stream`, when given, is used for a direct request of a component only.
  class RequestPlan;
  // Where the rest of a plan runs.
  enum class RunsOn { kReader, kWriters, kPageThread };
  HttpReply Handle(const HttpRequest& request, ReplyStream* stream = nullptr,
                   std::shared_ptr<RequestPlan>* plan = nullptr);
  static RunsOn PlanRunsOn(const RequestPlan& plan);
  // Carries the rest of the plan out on a waiting or page thread: it gives
  // the reply. Takes a share of the plan: it outlives the run whatever the
  // caller keeps.
  HttpReply Resume(const HttpRequest& request, ReplyStream* stream,
                   std::shared_ptr<RequestPlan> plan);

  // kReader: the page row read the plan needs, and a reader for it.
  static const KnownVisitors::PageRead& ReadOf(const RequestPlan& plan);
  std::unique_ptr<ado::PipelinedReader> OpenReader(const KnownVisitors::PageRead& read);
  // How the read ended: kAnswered with the first row read (null: no row),
  // kFailed when the read failed, kNotSent when it could not be sent.
  enum class ReadEnd { kAnswered, kFailed, kNotSent };
  // After the read, on the thread that sent it: the reply from the row when
  // it answers the caller (a page goes on with its next includes, and may
  // set *next as Handle does); else, as if the request had not read (a
  // failed read counting as a failed answer: the handlers run), an empty
  // reply and *next set to the plan, to run on the writers.
  HttpReply AfterRead(const HttpRequest& request, ReplyStream* stream,
                      std::shared_ptr<RequestPlan> plan, ReadEnd end, const std::vector<Value>* row,
                      std::shared_ptr<RequestPlan>* next);

  // Forgets every caller known as counted today (see known_visitors.h).
  void ForgetKnownVisitors() { known_.Forget(); }

  std::shared_ptr<const ClientRules> clients() const { return clients_.load(); }
  void SetClients(ClientRules rules) {
    clients_.store(std::make_shared<const ClientRules>(std::move(rules)));
  }

  const Site& site() const { return site_; }
  SessionStore& sessions() { return sessions_; }

 private:
  // A component URL: the component, its item and its physical folder.
  struct ComponentRoute {
    std::shared_ptr<const ComponentInfo> component;  // never null
    std::optional<std::string> item;
    std::string folder;
    AnswerForm form;      // the URL's form and query
    bool peek = false;    // "?peek=1": the component's peek item, read-only
    bool script = false;  // "<NameInURL>.js"
  };
  // nullopt: not a component URL. Sets `refused` when it is one that cannot be
  // served (unknown component, bad query, no component folder).
  std::optional<ComponentRoute> RouteComponent(const UrlPath& path, std::string_view query,
                                               bool& refused) const;

  // The steps of the pass; each gives the reply, or nullopt when the plan
  // must go on on the thread it now names. `on_loop`: the calling thread
  // must not wait.
  std::optional<HttpReply> Route(const HttpRequest& request, ReplyStream* stream, RequestPlan& plan,
                                 bool on_loop);
  std::optional<HttpReply> ServeStatic(const UrlPath& path, std::string_view raw_path,
                                       std::string_view query, const HttpRequest& request,
                                       RequestPlan& plan, bool on_loop);
  // The request's own component call.
  std::optional<HttpReply> RunDirect(const HttpRequest& request, ReplyStream* stream,
                                     RequestPlan& plan, bool on_loop);
  // The page's includes from the first not run yet.
  std::optional<HttpReply> RunIncludes(const HttpRequest& request, RequestPlan& plan, bool on_loop);
  // Puts the include the plan is at into the page's text (null: left empty).
  static void PlaceInclude(RequestPlan& plan, const ComponentResult* result);
  // One component call: its result, or nullopt with the plan set to go on
  // where the call can run.
  std::optional<ComponentResult> Call(const ComponentRoute& route, const HttpRequest& request,
                                      RequestPlan& plan, ReplyStream* stream, bool on_loop);
  ComponentResult RunHandlers(const ComponentRoute& route, const HttpRequest& request,
                              RequestPlan& plan, ReplyStream* stream);
  // A known visitor's reply, `bytes` in the plan's character set.
  ComponentResult KnownAnswer(std::string bytes, RequestPlan& plan);
  // The component's script, or 304 when the client holds it.
  static HttpReply ScriptReply(const ComponentInfo& component, const HttpRequest& request);
  // The reply's last touches: client, outcome, session cookie, HEAD.
  static HttpReply Stamp(const HttpRequest& request, const RequestPlan& plan, HttpReply reply);
  // Logs, once for each page, that it declares a set the counter cannot write.
  void WarnUnknownCharset(const Site::Lookup& page, const std::string& label);

  DispatcherConfig config_;
  std::atomic<std::shared_ptr<const ClientRules>> clients_;
  Site site_;
  SessionStore sessions_;
  ComponentRunner runner_;
  KnownVisitors known_;
  std::mutex warned_mutex_;
  std::set<std::string> warned_pages_;  // the pages warned of (WarnUnknownCharset)
};

}  // namespace kq::web
