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

// Pages larger than this are sent as plain files, without include processing.
constexpr uint64_t kMaxIncludePage = uint64_t{8} * 1024 * 1024;

std::string HtmlType(Charset charset) {
  return "text/html; charset=" + std::string(CharsetName(charset));
}

// The headers of a component's reply.
HeaderList ComponentHeaders(Charset charset) {
  return {{"Content-Type", HtmlType(charset)}, {"Cache-Control", "no-store"}};
}

// The server's stream as a component's reply: its head carries the counter's
// headers and the cookie of a session the request has started so far.
class ComponentStream final : public ReplyStream {
 public:
  ComponentStream(ReplyStream& out, const std::optional<RequestSession>& session, Charset charset)
      : out_(out), session_(session), charset_(charset) {}
  bool Begin(int status, const HeaderList& headers) override {
    HeaderList head = ComponentHeaders(charset_);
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
  Charset charset_;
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

// Reads a whole open file; nullopt on a read error.
std::optional<std::string> ReadAll(const FileHandle& file, uint64_t size) {
  std::string data(size, '\0');
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pread(file.get(), data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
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
HttpReply ComponentReply(ComponentResult result, Charset charset) {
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
      reply.headers = ComponentHeaders(charset);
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

}  // namespace

// One request's plan: what it shares among its component calls, what it
// is, and the work left.
class Dispatcher::RequestPlan {
 public:
  // --- the request
  std::string client;
  Instant now;  // a run that counted read the clock again at the write lock: later runs use that
  SessionStore::TimePoint steady;
  std::optional<RequestSession> session;  // made at the first component call
  bool sees_items = true;                 // the client may see a component's items
  // What its visit checks came to, for the log.
  VisitOutcome outcome = VisitOutcome::kNone;
  metrics::Route route = metrics::Route::kOther;  // for the metrics

  // --- what it is: a component URL, or a page with includes
  std::optional<ComponentRoute> component;
  Charset charset = Charset::kGb2312;  // what the calls' text becomes
  // A page: its bytes, its headers, and its include directives to replace,
  // each with its component (none: left empty).
  struct Include {
    size_t begin = 0;
    size_t end = 0;
    std::optional<ComponentRoute> route;
  };
  std::string page;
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
          ClientRules{config_.trusted_proxies, config_.statistics_allow})),
      site_(config_.root),
      sessions_(config_.sessions),
      runner_(*config_.registry, *config_.provider, *config_.regional, *config_.clock, *config_.log,
              config_.clock_step_back),
      known_(*config_.provider, *config_.regional) {}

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
  std::optional<std::string> text;
  if (end == ReadEnd::kAnswered) {
    text = known_.AnswerFromRow(*route.component->known_visitor, read, row, *plan->session);
  }
  if (text) {
    ComponentResult result = KnownAnswer(*text, *plan);
    if (plan->component) {
      return Stamp(request, *plan, ComponentReply(std::move(result), plan->charset));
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
  plan.out.append(std::string_view(plan.page).substr(plan.copied, include.begin - plan.copied));
  plan.copied = include.end;
  // A failing component leaves its include empty.
  if (result && result->status == ComponentResult::Status::kOk) plan.out += result->body;
}

HttpReply Dispatcher::Stamp(const HttpRequest& request, const RequestPlan& plan, HttpReply reply) {
  reply.client = plan.client;
  reply.outcome = plan.outcome;
  reply.route = plan.route;
  if (request.method == "HEAD") reply.send_body = false;
  if (plan.session) {
    if (auto cookie = plan.session->NewCookie()) reply.headers.emplace_back("Set-Cookie", *cookie);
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
  if (route->item && !plan.sees_items) return StatusReply(404);
  // The statistics page declares GB2312 itself.
  plan.charset = route->item ? Charset::kGb2312 : config_.counter_charset;
  if (request.method == "HEAD") {
    // Running the handlers would count a visit; the length stays unknown.
    HttpReply reply;
    reply.headers = ComponentHeaders(plan.charset);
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
  auto component = config_.registry->FindByNameInUrl(segments.back());
  if (!component) return std::nullopt;
  std::vector<std::string> folder(segments.begin(), segments.end() - 2);
  auto physical = site_.ComponentFolder(folder);
  if (!physical) return std::nullopt;
  std::optional<std::string> item = QueryValue(query, "WCI");
  if (item && std::ranges::any_of(component->handed_on_items, [&](const std::string& name) {
        return EqualsIgnoreCase(name, *item);
      })) {
    return std::nullopt;
  }
  ComponentRoute route{std::move(component), std::move(item), std::move(*physical)};
  refused = false;
  return route;
}

std::optional<HttpReply> Dispatcher::RunDirect(const HttpRequest& request, ReplyStream* stream,
                                               RequestPlan& plan, bool on_loop) {
  std::optional<ComponentResult> result = Call(*plan.component, request, plan, stream, on_loop);
  if (!result) return std::nullopt;
  return ComponentReply(std::move(*result), plan.charset);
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
      std::optional<std::string> text =
          known_.Answer(*known, route.folder, plan.client, plan.now.date, *plan.session);
      if (text) return KnownAnswer(*text, plan);
    }
    if (on_loop) {
      plan.runs_on = RunsOn::kWriters;
      plan.write_lock = true;
      return std::nullopt;
    }
  }
  return RunHandlers(route, request, plan, stream);
}

ComponentResult Dispatcher::KnownAnswer(const std::string& text, RequestPlan& plan) {
  ComponentResult result;
  result.status = ComponentResult::Status::kOk;
  AppendEncoded(plan.charset, text, result.body);
  result.now = plan.now;
  plan.outcome = std::max(plan.outcome, VisitOutcome::kKnown);
  return result;
}

ComponentResult Dispatcher::RunHandlers(const ComponentRoute& route, const HttpRequest& request,
                                        RequestPlan& plan, ReplyStream* stream) {
  ComponentCall call;
  call.component = *route.component;
  call.item = route.item;
  call.client_address = plan.client;
  call.folder = route.folder;
  call.now = plan.now;
  call.session = &*plan.session;
  call.request = &request;
  std::optional<ComponentStream> counter_stream;
  if (stream) call.stream = &counter_stream.emplace(*stream, plan.session, plan.charset);
  call.mode = route.item ? ado::AccessMode::kRead : ado::AccessMode::kWrite;
  call.charset = plan.charset;
  ComponentResult result = runner_.Run(call);
  if (!route.item) plan.outcome = std::max(plan.outcome, VisitOutcomeOf(result));
  if (result.status == ComponentResult::Status::kOk) {
    // A run that counted read the clock at the write lock: the request's
    // later runs start from that reading.
    plan.now = result.now;
    const KnownVisitorForm* known = route.component->known_visitor.get();
    if (known && !route.item) known_.Remember(*known, route.folder, plan.client, result.now.date);
  }
  return result;
}

std::optional<HttpReply> Dispatcher::ServeStatic(const UrlPath& path, std::string_view raw_path,
                                                 std::string_view query, const HttpRequest& request,
                                                 RequestPlan& plan, bool on_loop) {
  Site::Lookup found = site_.Static(path);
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
  if (!IsHtmlName(found.name) || found.size > kMaxIncludePage) {
    reply.content_length = found.size;
    reply.file = std::move(found.file);
    return reply;
  }
  auto page = ReadAll(found.file, found.size);
  if (!page) return StatusReply(500);
  std::vector<IncludeDirective> includes = FindIncludes(*page);
  if (includes.empty()) {
    reply.body = std::move(*page);
    reply.content_length = reply.body.size();
    return reply;
  }
  plan.route = metrics::Route::kPage;
  // The includes are written in the page's own character set. A page
  // that declares none gets page_charset, GB2312 when that is not set;
  // Content-Type then names no set, as for any other page.
  std::optional<Charset> named = config_.page_charset;
  if (auto label = DeclaredCharset(*page)) {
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
  for (const IncludeDirective& include : includes) {
    Target target = SplitTarget(include.virtual_path);
    std::optional<UrlPath> at;
    if (!target.path.empty() && target.path.front() == '/') {
      at = ParseUrlPath(target.path);
    } else if (auto relative = ParseUrlPath(std::string(1, '/').append(target.path))) {
      at = UrlPath{found.folder, relative->directory};
      at->segments.insert(at->segments.end(), relative->segments.begin(), relative->segments.end());
    }
    bool refused = false;
    std::optional<ComponentRoute> route;
    if (at) route = RouteComponent(*at, target.query, refused);
    if (!route && !refused) continue;
    plan.includes.push_back(RequestPlan::Include{include.begin, include.end, std::move(route)});
  }
  plan.page = std::move(*page);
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
  plan.out.append(std::string_view(plan.page).substr(plan.copied));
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
