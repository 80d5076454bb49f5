// See dispatcher.h.
#include "host/runtime/dispatcher.h"

#include <unistd.h>

#include <algorithm>

#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/runtime/host_ops.h"
#include "host/site/ssi.h"
#include "host/text/forwarded.h"
#include "host/text/url_path.h"

namespace kq::web {
namespace {

std::string HtmlType(Charset charset) {
  return std::string("text/html; charset=").append(CharsetName(charset));
}

// The headers of a component's reply, with room for a session's cookie.
HeaderList ComponentHeaders(Charset charset) {
  HeaderList headers;
  headers.reserve(3);
  headers.emplace_back("Content-Type", HtmlType(charset));
  headers.emplace_back("Cache-Control", "no-store");
  return headers;
}

// The origin ("scheme://host[:port]") of an absolute URL, in lower case;
// empty when it names none.
std::string OriginOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  const size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin(url.substr(0, end));
  if (origin.size() == scheme + 3) return {};
  for (char& c : origin) c = AsciiLower(c);
  return origin;
}

// The origin of the page that made the call: its Origin header, else its
// Referer's; empty when it sends neither ("null" counts as one).
std::string CallerOrigin(const HeaderList& headers) {
  const auto origin = HeaderValues(headers, "Origin");
  if (!origin.empty()) {
    std::string named(origin.front());
    for (char& c : named) c = AsciiLower(c);
    return named;
  }
  const auto referer = HeaderValues(headers, "Referer");
  return referer.empty() ? std::string() : OriginOf(referer.front());
}

// An ETag for fixed bytes: their 64-bit FNV-1a hash.
std::string EtagOf(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag += kHex[(hash >> shift) & 0xF];
  tag += '"';
  return tag;
}

// The server's stream as a component's reply: its head carries the counter's
// headers and the cookie of a session the request has started so far.
class ComponentStream final : public ReplyStream {
 public:
  ComponentStream(ReplyStream& out, const std::optional<RequestSession>& session,
                  const HeaderList& counter_headers)
      : out_(out), session_(session), counter_headers_(counter_headers) {}
  bool Begin(int status, const HeaderList& headers) override {
    HeaderList head = counter_headers_;
    head.insert(head.end(), headers.begin(), headers.end());
    if (session_) {
      if (auto cookie = session_->NewCookie()) head.emplace_back("Set-Cookie", *cookie);
    }
    return out_.Begin(status, head);
  }
  bool Write(std::string_view bytes) override { return out_.Write(bytes); }
  void Complete() override { out_.Complete(); }
  void Abort() override { out_.Abort(); }

 private:
  ReplyStream& out_;
  const std::optional<RequestSession>& session_;
  const HeaderList& counter_headers_;
};

DispatcherConfig Checked(DispatcherConfig config) {
  if (!config.registry || !config.provider || !config.regional || !config.clock || !config.log) {
    throw Error(ErrorCode::kConfig, "Dispatcher",
                "a component, provider, regional setting, clock "
                "or log is missing");
  }
  return config;
}

std::string JoinedForwardedFor(const HeaderList& headers) {
  std::string joined;
  for (std::string_view value : HeaderValues(headers, "X-Forwarded-For")) {
    if (!joined.empty()) joined += ',';
    joined += value;
  }
  return joined;
}

// What a visit check (the Start event) came to. The counter's Start answers
// a known visitor of the day itself, and hands anyone else on to the item
// that counts; on the day's first visit it clears the visitors of earlier
// days before that, its only write.
VisitOutcome VisitOutcomeOf(const ComponentResult& result) {
  if (result.status != ComponentResult::Status::kOk) return VisitOutcome::kRefused;
  if (!result.start_handed_on) return VisitOutcome::kKnown;
  return result.start_wrote ? VisitOutcome::kFirstOfDay : VisitOutcome::kCounted;
}

// The reply of a component URL from its call's result.
HttpReply ComponentReply(ComponentResult result, HeaderList headers) {
  if (result.streamed) {
    HttpReply reply;
    reply.streamed = true;
    reply.close = result.status != ComponentResult::Status::kOk;
    return reply;
  }
  switch (result.status) {
    case ComponentResult::Status::kOk: {
      HttpReply reply;
      reply.body = std::move(result.body);
      reply.content_length = reply.body.size();
      reply.headers = std::move(headers);
      return reply;
    }
    case ComponentResult::Status::kUnknownItem:
      return StatusReply(404);
    case ComponentResult::Status::kBusy: {
      HttpReply reply = StatusReply(503);
      reply.headers.emplace_back("Retry-After", "1");
      return reply;
    }
    case ComponentResult::Status::kFailed:
      break;
  }
  return StatusReply(500);
}

// Where each include of a page leads, read from its directive once per page
// and folder: a kept page is the same object until its file changes, so
// each thread keeps the last one it read (a site's counted pages are few).
// A directive that leads nowhere has no path; the query is the page's own
// text, read while the page is held.
struct IncludeTarget {
  std::optional<UrlPath> at;
  std::string_view query;
};
const std::vector<IncludeTarget>& IncludeTargets(const std::shared_ptr<const Site::Page>& page,
                                                 const std::vector<std::string>& folder) {
  struct Last {
    std::weak_ptr<const Site::Page> page;  // keeps its control block: never another page's
    std::vector<std::string> folder;
    std::vector<IncludeTarget> targets;
  };
  thread_local Last last;
  if (!last.page.owner_before(page) && !page.owner_before(last.page) && !last.page.expired() &&
      last.folder == folder) {
    return last.targets;
  }
  last = Last{};
  for (const IncludeDirective& include : page->includes) {
    Target target = SplitTarget(include.virtual_path);
    IncludeTarget& read = last.targets.emplace_back();
    read.query = target.query;
    if (!target.path.empty() && target.path.front() == '/') {
      read.at = ParseUrlPath(target.path);
    } else if (auto relative = ParseUrlPath(std::string(1, '/').append(target.path))) {
      read.at = UrlPath{folder, relative->directory};
      read.at->segments.insert(read.at->segments.end(), relative->segments.begin(),
                               relative->segments.end());
    }
  }
  last.page = page;
  last.folder = folder;
  return last.targets;
}

}  // namespace

// One request's plan: what it shares among its component calls, what it
// is, and the work left.
class Dispatcher::RequestPlan {
 public:
  // --- the request
  std::string client;
  Instant now;  // a run that counted read the clock again at the write lock: later runs use that
  SessionStore::TimePoint steady;
  std::optional<RequestSession> session;     // made at the first component call
  bool sees_items = true;                    // the client may see a component's items
  std::shared_ptr<const ClientRules> rules;  // as the request began
  // What its visit checks came to, for the log.
  VisitOutcome outcome = VisitOutcome::kNone;
  metrics::Route route = metrics::Route::kOther;  // for the metrics

  // --- what it is: a component URL, or a page with includes
  std::optional<ComponentRoute> component;
  Charset charset = Charset::kGb2312;  // what the calls' text becomes
  HeaderList headers;                  // of a component URL's reply
  // A page: its bytes, its headers, and its include directives to replace,
  // each with its component (none: left empty).
  struct Include {
    size_t begin = 0;
    size_t end = 0;
    std::optional<ComponentRoute> route;
  };
  std::shared_ptr<const Site::Page> page;
  HttpReply head;
  std::vector<Include> includes;
  size_t next = 0;    // the first include not run yet
  size_t copied = 0;  // the page's bytes up to here are in `out`
  std::string out;

  // --- where the work left runs
  RunsOn runs_on = RunsOn::kWriters;
  // A run of Start, from here on, has the write lock from its start, without
  // looking the caller up first (it needed the writers).
  bool write_lock = false;
  std::optional<KnownVisitors::PageRead> read;  // kReader
};

Dispatcher::Dispatcher(DispatcherConfig config)
    : config_(Checked(std::move(config))),
      clients_(std::make_shared<const ClientRules>(
          ClientRules{config_.trusted_proxies, config_.statistics_allow, config_.embed_origins})),
      site_(config_.root),
      sessions_(config_.sessions),
      runner_(*config_.registry, *config_.provider, *config_.regional, *config_.clock, *config_.log,
              config_.clock_step_back),
      known_(*config_.provider, *config_.regional) {
  runner_.FindFilesBy(known_.find());
}

HttpReply Dispatcher::Handle(const HttpRequest& request, ReplyStream* stream,
                             std::shared_ptr<RequestPlan>* plan) {
  const std::shared_ptr<const ClientRules> clients = clients_.load();
  auto resolved = ResolveClientAddress(request.peer, clients->trusted_proxies,
                                       JoinedForwardedFor(request.headers));
  if (!resolved) {
    HttpReply reply = StatusReply(400);
    reply.client = FormatIpAddress(request.peer);
    reply.outcome = VisitOutcome::kRefused;
    return reply;
  }
  auto made = std::make_shared<RequestPlan>();
  made->client = FormatIpAddress(*resolved);
  made->sees_items = !clients->statistics_allow || clients->statistics_allow->Contains(*resolved);
  made->rules = clients;
  std::optional<HttpReply> reply = Route(request, stream, *made, plan != nullptr);
  if (reply) return Stamp(request, *made, std::move(*reply));
  HttpReply stopped;
  stopped.client = made->client;
  *plan = std::move(made);
  return stopped;
}

Dispatcher::RunsOn Dispatcher::PlanRunsOn(const RequestPlan& plan) { return plan.runs_on; }

HttpReply Dispatcher::Resume(
    const HttpRequest& request, ReplyStream* stream,
    std::shared_ptr<RequestPlan> plan) {  // NOLINT(performance-unnecessary-value-param)
  std::optional<HttpReply> reply = plan->component ? RunDirect(request, stream, *plan, false)
                                                   : RunIncludes(request, *plan, false);
  return Stamp(request, *plan, std::move(*reply));
}

const KnownVisitors::PageRead& Dispatcher::ReadOf(const RequestPlan& plan) { return *plan.read; }

std::unique_ptr<ado::PipelinedReader> Dispatcher::OpenReader(const KnownVisitors::PageRead& read) {
  return config_.provider->engine().OpenReader(read.database, read.query);
}

HttpReply Dispatcher::AfterRead(
    const HttpRequest& request, ReplyStream* /*stream*/,
    std::shared_ptr<RequestPlan> plan,  // NOLINT(performance-unnecessary-value-param)
    ReadEnd end, const std::vector<Value>* row, std::shared_ptr<RequestPlan>* next) {
  const KnownVisitors::PageRead read = std::move(*plan->read);
  plan->read.reset();
  // The request's own component, or the page's include that read.
  const ComponentRoute& route =
      plan->component ? *plan->component : *plan->includes[plan->next].route;
  std::optional<std::string> bytes;
  if (end == ReadEnd::kAnswered) {
    bytes = known_.AnswerFromRow(*route.component->known_visitor, read, row, *plan->session,
                                 route.form, plan->charset);
  }
  if (bytes) {
    ComponentResult result = KnownAnswer(std::move(*bytes), *plan);
    if (plan->component) {
      return Stamp(request, *plan, ComponentReply(std::move(result), std::move(plan->headers)));
    }
    PlaceInclude(*plan, &result);
    ++plan->next;
    if (std::optional<HttpReply> reply = RunIncludes(request, *plan, true)) {
      return Stamp(request, *plan, std::move(*reply));
    }
  } else {
    // Not answered by the row: the caller is looked up on a waiting thread;
    // a read that failed is taken as the look-up's own failure, and the
    // handlers run at once.
    plan->runs_on = RunsOn::kWriters;
    if (end == ReadEnd::kFailed) plan->write_lock = true;
  }
  HttpReply stopped;
  stopped.client = plan->client;
  *next = std::move(plan);
  return stopped;
}

void Dispatcher::PlaceInclude(RequestPlan& plan, const ComponentResult* result) {
  const RequestPlan::Include& include = plan.includes[plan.next];
  plan.out.append(
      std::string_view(plan.page->bytes).substr(plan.copied, include.begin - plan.copied));
  plan.copied = include.end;
  // A failing component leaves its include empty.
  if (result && result->status == ComponentResult::Status::kOk) plan.out += result->body;
}

HttpReply Dispatcher::ScriptReply(const ComponentInfo& component, const HttpRequest& request) {
  const std::string etag = EtagOf(component.script);
  HttpReply reply;
  reply.headers = {{"ETag", etag}, {"Cache-Control", "public, max-age=3600"}};
  for (std::string_view held : HeaderValues(request.headers, "If-None-Match")) {
    if (held.find(etag) != std::string_view::npos || held == "*") {
      reply.status = 304;
      reply.send_body = false;
      return reply;
    }
  }
  reply.headers.emplace(reply.headers.begin(), "Content-Type", "text/javascript; charset=utf-8");
  reply.body = component.script;
  reply.content_length = reply.body.size();
  return reply;
}

HttpReply Dispatcher::Stamp(const HttpRequest& request, const RequestPlan& plan, HttpReply reply) {
  reply.client = plan.client;
  reply.outcome = plan.outcome;
  reply.route = plan.route;
  if (request.method == "HEAD") reply.send_body = false;
  if (plan.session) {
    if (auto cookie = plan.session->NewCookie()) {
      reply.headers.emplace_back("Set-Cookie", std::move(*cookie));
    }
  }
  return reply;
}

std::optional<HttpReply> Dispatcher::Route(const HttpRequest& request, ReplyStream* stream,
                                           RequestPlan& plan, bool on_loop) {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpReply reply = StatusReply(405);
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  Target target = SplitTarget(request.target);
  if (target.path.empty() || target.path.front() != '/') return StatusReply(400);
  auto path = ParseUrlPath(target.path);
  if (!path) return StatusReply(404);

  plan.now = config_.clock->Read();
  plan.steady = config_.steady_now();

  bool refused = false;
  auto route = RouteComponent(*path, target.query, refused);
  if (refused) return StatusReply(404);
  if (!route) {
    plan.route = metrics::Route::kStatic;
    return ServeStatic(*path, target.path, target.query, request, plan, on_loop);
  }
  plan.route = route->item ? metrics::Route::kStatistics : metrics::Route::kCounter;
  if (route->script) return ScriptReply(*route->component, request);
  if (route->item && !plan.sees_items) return StatusReply(404);
  if (route->form.name.empty()) {
    // The statistics page declares GB2312 itself.
    plan.charset = route->item ? Charset::kGb2312 : config_.counter_charset;
    plan.headers = ComponentHeaders(plan.charset);
  } else {
    // A form, called from a page of any site: a call from a page whose
    // origin is not listed counts nobody.
    const auto& listed = plan.rules->embed_origins;
    const std::string origin = listed ? CallerOrigin(request.headers) : std::string();
    const bool allowed =
        !listed || origin.empty() || std::ranges::find(*listed, origin) != listed->end();
    if (!allowed && !route->item && !route->component->peek_item.empty()) route->peek = true;
    plan.charset = Charset::kUtf8;
    const std::string_view type = ContentTypeFor("x." + route->form.name);
    plan.headers = {{"Content-Type", std::string(type).append("; charset=utf-8")},
                    {"Cache-Control", "no-store"}};
    if (route->form.name == "json" && !route->item) {
      // What a script of the embedding page may read: every answer that
      // counts nobody, and those of a listed origin. An item (the
      // statistics) is for no other site's script: statistics_allow lets a
      // client see it by its address, which a page of any site could use.
      if (!listed || route->peek) {
        plan.headers.emplace_back("Access-Control-Allow-Origin", "*");
      } else if (!origin.empty()) {
        plan.headers.emplace_back("Access-Control-Allow-Origin", origin);
      }
      plan.headers.emplace_back("Vary", "Origin");
    }
  }
  if (request.method == "HEAD") {
    // Running the handlers would count a visit; the length stays unknown.
    HttpReply reply;
    reply.headers = plan.headers;
    return reply;
  }
  plan.component = std::move(*route);
  return RunDirect(request, stream, plan, on_loop);
}

std::optional<Dispatcher::ComponentRoute> Dispatcher::RouteComponent(const UrlPath& path,
                                                                     std::string_view query,
                                                                     bool& refused) const {
  refused = false;
  const auto& segments = path.segments;
  if (segments.size() < 2 || !IsComponentFolder(segments[segments.size() - 2])) return std::nullopt;
  // Everything below a component folder is the component's or nothing.
  refused = true;
  if (path.directory) return std::nullopt;
  // "<NameInURL>", "<NameInURL>.<form>" or "<NameInURL>.js".
  AnswerForm form;
  bool script = false;
  auto component = config_.registry->FindByNameInUrl(segments.back());
  if (const size_t dot = segments.back().rfind('.'); !component && dot != std::string::npos) {
    const std::string_view suffix = std::string_view(segments.back()).substr(dot + 1);
    component = config_.registry->FindByNameInUrl(segments.back().substr(0, dot));
    if (component && suffix == "js" && !component->script.empty()) {
      script = true;
    } else if (component && std::ranges::find(component->forms, suffix) != component->forms.end()) {
      form.name = std::string(suffix);
      form.query = std::string(query);
    } else {
      component.reset();
    }
  }
  if (!component) return std::nullopt;
  std::vector<std::string> folder(segments.begin(), segments.end() - 2);
  auto physical = site_.ComponentFolder(folder);
  if (!physical) return std::nullopt;
  std::optional<std::string> item;
  if (!script) item = QueryValue(query, "WCI");
  if (item && std::ranges::any_of(component->handed_on_items, [&](const std::string& name) {
        return EqualsIgnoreCase(name, *item);
      })) {
    return std::nullopt;
  }
  if (item && !form.name.empty() &&
      std::ranges::find(component->item_forms, form.name) == component->item_forms.end()) {
    return std::nullopt;
  }
  const bool peek = !script && !item && QueryValue(query, "peek") == "1";
  if (peek && component->peek_item.empty()) return std::nullopt;
  ComponentRoute route{
      std::move(component), std::move(item), std::move(*physical), std::move(form), peek, script};
  refused = false;
  return route;
}

std::optional<HttpReply> Dispatcher::RunDirect(const HttpRequest& request, ReplyStream* stream,
                                               RequestPlan& plan, bool on_loop) {
  std::optional<ComponentResult> result = Call(*plan.component, request, plan, stream, on_loop);
  if (!result) return std::nullopt;
  return ComponentReply(std::move(*result), std::move(plan.headers));
}

std::optional<ComponentResult> Dispatcher::Call(const ComponentRoute& route,
                                                const HttpRequest& request, RequestPlan& plan,
                                                ReplyStream* stream, bool on_loop) {
  if (route.item && !plan.sees_items) {
    ComponentResult hidden;
    hidden.status = ComponentResult::Status::kUnknownItem;
    return hidden;
  }
  // An item (the statistics page reads every visitor row of the day) runs
  // where it may take its time.
  if (route.item && on_loop) {
    plan.runs_on = RunsOn::kPageThread;
    return std::nullopt;
  }
  if (!plan.session) {
    plan.session.emplace(sessions_,
                         CookieValues(HeaderValues(request.headers, "Cookie"), kSessionCookieName),
                         plan.steady);
  }
  if (route.peek) {
    // Read-only, and quick: on a waiting thread, not a page's.
    if (on_loop) {
      plan.runs_on = RunsOn::kWriters;
      return std::nullopt;
    }
    return RunHandlers(route, request, plan, stream);
  }
  const KnownVisitorForm* known = route.component->known_visitor.get();
  if (!route.item) {
    // A caller counted today is answered here; anyone else is counted by the
    // writers.
    if (known && !plan.write_lock) {
      if (on_loop && config_.provider->engine().ReadsPipelined()) {
        // On a database server, a caller remembered needs only its page row,
        // read on this thread's reader; any other look-up waits for its
        // answer, so not on an event loop, whose other requests (static files
        // too) would wait with it when the server is slow or cut off.
        plan.read = known_.PlanPageRead(*known, route.folder, plan.client, plan.now.date);
        plan.runs_on = plan.read ? RunsOn::kReader : RunsOn::kWriters;
        // A caller not remembered is looked up by the handlers, under the
        // write lock, in the round trips the writers make anyway: a waiting
        // thread makes no read of its own before them.
        if (!plan.read) plan.write_lock = true;
        return std::nullopt;
      }
      std::optional<std::string> bytes =
          known_.Answer(*known, route.folder, plan.client, plan.now.date, *plan.session, route.form,
                        plan.charset);
      if (bytes) return KnownAnswer(std::move(*bytes), plan);
    }
    if (on_loop) {
      plan.runs_on = RunsOn::kWriters;
      plan.write_lock = true;
      return std::nullopt;
    }
  }
  return RunHandlers(route, request, plan, stream);
}

ComponentResult Dispatcher::KnownAnswer(std::string bytes, RequestPlan& plan) {
  ComponentResult result;
  result.status = ComponentResult::Status::kOk;
  result.body = std::move(bytes);
  result.now = plan.now;
  plan.outcome = std::max(plan.outcome, VisitOutcome::kKnown);
  return result;
}

ComponentResult Dispatcher::RunHandlers(const ComponentRoute& route, const HttpRequest& request,
                                        RequestPlan& plan, ReplyStream* stream) {
  ComponentCall call;
  call.component = *route.component;
  call.item = route.peek ? std::optional<std::string>(route.component->peek_item) : route.item;
  call.form = route.form;
  call.client_address = plan.client;
  call.folder = route.folder;
  call.now = plan.now;
  call.session = &*plan.session;
  call.request = &request;
  std::optional<ComponentStream> counter_stream;
  if (stream) call.stream = &counter_stream.emplace(*stream, plan.session, plan.headers);
  call.mode = route.item || route.peek ? ado::AccessMode::kRead : ado::AccessMode::kWrite;
  call.charset = plan.charset;
  ComponentResult result = runner_.Run(call);
  const bool start = !call.item;
  if (start) plan.outcome = std::max(plan.outcome, VisitOutcomeOf(result));
  if (result.status == ComponentResult::Status::kOk) {
    // A run that counted read the clock at the write lock: the request's
    // later runs start from that reading.
    plan.now = result.now;
    const KnownVisitorForm* known = route.component->known_visitor.get();
    if (known && result.left) known_.Remember(*known, *result.left, plan.client, result.now.date);
    if (config_.last_counts && result.start_handed_on) {
      config_.last_counts->Counted(route.component->last_counts, route.folder);
    }
  }
  return result;
}

std::optional<HttpReply> Dispatcher::ServeStatic(const UrlPath& path, std::string_view raw_path,
                                                 std::string_view query, const HttpRequest& request,
                                                 RequestPlan& plan, bool on_loop) {
  // Pages larger than Site::kMaxPage are sent as plain files, without
  // include processing.
  Site::Lookup found = site_.Static(path, true);
  switch (found.kind) {
    case Site::Lookup::Kind::kNotFound:
      return StatusReply(404);
    case Site::Lookup::Kind::kRedirect: {
      HttpReply reply;
      reply.status = 301;
      std::string location(raw_path);
      location += '/';
      if (!query.empty()) location.append("?").append(query);
      reply.headers = {{"Location", location}};
      reply.content_length = 0;
      return reply;
    }
    case Site::Lookup::Kind::kFile:
      break;
  }
  HttpReply reply;
  reply.headers = {{"Content-Type", std::string(ContentTypeFor(found.name))}};
  if (!found.page) {
    if (!found.file) return StatusReply(500);  // a page that could not be read
    reply.content_length = found.size;
    reply.file = std::move(found.file);
    return reply;
  }
  const std::vector<IncludeDirective>& includes = found.page->includes;
  if (includes.empty()) {
    reply.body = found.page->bytes;
    reply.content_length = reply.body.size();
    return reply;
  }
  plan.route = metrics::Route::kPage;
  // The includes are written in the page's own character set. A page
  // that declares none gets page_charset, GB2312 when that is not set;
  // Content-Type then names no set, as for any other page.
  std::optional<Charset> named = config_.page_charset;
  if (const std::optional<std::string>& label = found.page->charset_label) {
    if (auto declared = ParseCharset(*label)) {
      named = declared;
    } else {
      WarnUnknownCharset(found, *label);
    }
  }
  plan.charset = named.value_or(Charset::kGb2312);
  if (named) reply.headers.front().second = HtmlType(plan.charset);
  reply.headers.emplace_back("Cache-Control", "no-store");
  if (request.method == "HEAD") return reply;  // no visit counted, length unknown
  // Each directive naming a component URL, relative to the page's folder or
  // to the root, is replaced; any other stays as page text.
  const std::vector<IncludeTarget>& targets = IncludeTargets(found.page, found.folder);
  for (size_t i = 0; i < includes.size(); ++i) {
    const IncludeTarget& target = targets[i];
    bool refused = false;
    std::optional<ComponentRoute> route;
    if (target.at) route = RouteComponent(*target.at, target.query, refused);
    if (!route && !refused) continue;
    plan.includes.push_back(
        RequestPlan::Include{includes[i].begin, includes[i].end, std::move(route)});
  }
  plan.page = std::move(found.page);
  plan.head = std::move(reply);
  return RunIncludes(request, plan, on_loop);
}

std::optional<HttpReply> Dispatcher::RunIncludes(const HttpRequest& request, RequestPlan& plan,
                                                 bool on_loop) {
  for (; plan.next < plan.includes.size(); ++plan.next) {
    const RequestPlan::Include& include = plan.includes[plan.next];
    std::optional<ComponentResult> result;
    if (include.route) {
      result = Call(*include.route, request, plan, nullptr, on_loop);
      if (!result) return std::nullopt;  // this include goes on where the plan now says
    }
    PlaceInclude(plan, result ? &*result : nullptr);
  }
  plan.out.append(std::string_view(plan.page->bytes).substr(plan.copied));
  HttpReply reply = std::move(plan.head);
  reply.body = std::move(plan.out);
  reply.content_length = reply.body.size();
  return reply;
}

void Dispatcher::WarnUnknownCharset(const Site::Lookup& page, const std::string& label) {
  std::string name;
  for (const std::string& segment : page.folder) name.append("/").append(segment);
  name.append("/").append(page.name);
  {
    std::lock_guard lock(warned_mutex_);
    if (!warned_pages_.insert(name).second) return;
  }
  config_.log->Line("warning page " + LogSafe(name) + " declares the character set \"" +
                    LogSafe(label) + "\", which the counter cannot write; its counter gets " +
                    std::string(CharsetName(config_.page_charset.value_or(Charset::kGb2312))) +
                    " (page_charset)");
}

}  // namespace kq::web
