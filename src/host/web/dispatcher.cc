// See dispatcher.h.
#include "host/web/dispatcher.h"

#include <unistd.h>

#include <algorithm>

#include "host/ascii.h"
#include "host/error.h"
#include "host/text/forwarded.h"
#include "host/text/url_path.h"
#include "host/web/host_ops.h"
#include "host/web/ssi.h"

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
  void Finish() override { out_.Finish(); }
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

}  // namespace

struct Dispatcher::RequestScope {
  std::string client;
  Instant now;
  SessionStore::TimePoint steady;
  std::optional<RequestSession> session;  // made at the first component run
  bool clock_read = false;                // `now` and `steady` are set (once per request)
  bool may_wait = true;                   // on a thread where runs may wait (not an event loop)
  bool write_first = false;               // deferred for a write: every Start runs under the lock
  bool look_up = false;    // deferred for the look-up of a caller not remembered (no page slot)
  bool may_await = false;  // may await its page row read (Awaiting)
  bool awaits = false;     // stopped to await it
  // The page row read it awaited, planned and given (Finish).
  std::optional<KnownVisitors::PageRead> read;
  bool read_given = false;
  ReadEnd read_end = ReadEnd::kNotSent;
  const std::vector<Value>* read_row = nullptr;
  // What its visit checks came to, for the log.
  VisitOutcome outcome = VisitOutcome::kNone;
  // The client may see a component's items (statistics_allow).
  bool sees_items = true;
  metrics::Route route = metrics::Route::kOther;  // for the metrics
};

class Dispatcher::Deferred {
 public:
  explicit Deferred(RequestScope&& scope) : scope(std::move(scope)) {}
  RequestScope scope;
};

class Dispatcher::Awaiting {
 public:
  explicit Awaiting(RequestScope&& scope) : scope(std::move(scope)) {}
  RequestScope scope;
};

namespace {
// Thrown by a component run that would have to wait, to stop the request;
// `for_write` when it is the write lock it would wait for, `look_up` when
// it is the database server's answer to a caller's look-up.
struct WouldWait {
  bool for_write = false;
  bool look_up = false;
};
}  // namespace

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
                             std::shared_ptr<Deferred>* deferred) {
  return Handle(request, stream, deferred, nullptr);
}

HttpReply Dispatcher::Handle(const HttpRequest& request, ReplyStream* stream,
                             std::shared_ptr<Deferred>* deferred,
                             std::shared_ptr<Awaiting>* awaiting) {
  const std::shared_ptr<const ClientRules> clients = clients_.load();
  auto resolved = ResolveClientAddress(request.peer, clients->trusted_proxies,
                                       JoinedForwardedFor(request.headers));
  if (!resolved) {
    HttpReply reply = StatusReply(400);
    reply.client = FormatIpAddress(request.peer);
    reply.outcome = VisitOutcome::kRefused;
    return reply;
  }
  RequestScope scope;
  scope.client = FormatIpAddress(*resolved);
  scope.sees_items = !clients->statistics_allow || clients->statistics_allow->Contains(*resolved);
  scope.may_wait = deferred == nullptr;
  scope.may_await = awaiting != nullptr && deferred != nullptr;
  return RunOrStop(request, stream, scope, deferred, awaiting);
}

HttpReply Dispatcher::RunOrStop(const HttpRequest& request, ReplyStream* stream,
                                RequestScope& scope, std::shared_ptr<Deferred>* deferred,
                                std::shared_ptr<Awaiting>* awaiting) {
  try {
    HttpReply reply = Run(request, stream, scope);
    if (!scope.awaits) return reply;
    // Stopped to await its read (not thrown: this is the common way on a
    // database server).
    scope.awaits = false;
    scope.may_await = false;
    HttpReply stopped;
    stopped.client = scope.client;
    *awaiting = std::make_shared<Awaiting>(std::move(scope));
    return stopped;
  } catch (const WouldWait& stop) {
    scope.write_first = stop.for_write;
    scope.look_up = stop.look_up;
    scope.may_await = false;
    HttpReply reply;
    reply.client = scope.client;
    *deferred = std::make_shared<Deferred>(std::move(scope));
    return reply;
  }
}

const KnownVisitors::PageRead& Dispatcher::ReadOf(const Awaiting& awaiting) {
  return *awaiting.scope.read;
}

std::unique_ptr<ado::PipelinedReader> Dispatcher::OpenReader(const KnownVisitors::PageRead& read) {
  return config_.provider->engine().OpenReader(read.database, read.query);
}

// Takes a share of the awaiting request, as Resume does.
HttpReply Dispatcher::Finish(
    const HttpRequest& request, ReplyStream* stream,
    std::shared_ptr<Awaiting> awaiting,  // NOLINT(performance-unnecessary-value-param)
    ReadEnd end, const std::vector<Value>* row, std::shared_ptr<Deferred>* deferred) {
  RequestScope& scope = awaiting->scope;
  scope.may_wait = deferred == nullptr;
  scope.read_given = true;
  scope.read_end = end;
  scope.read_row = row;
  return RunOrStop(request, stream, scope, deferred, nullptr);
}

bool Dispatcher::RunsItem(const Deferred& deferred) {
  return !deferred.scope.write_first && !deferred.scope.look_up;
}

// Takes a share of the deferred request: its scope outlives the run whatever
// the caller keeps.
HttpReply Dispatcher::Resume(
    const HttpRequest& request, ReplyStream* stream,
    std::shared_ptr<Deferred> deferred) {  // NOLINT(performance-unnecessary-value-param)
  RequestScope& scope = deferred->scope;
  scope.may_wait = true;
  return Run(request, stream, scope);
}

HttpReply Dispatcher::Run(const HttpRequest& request, ReplyStream* stream, RequestScope& scope) {
  auto finish = [&](HttpReply reply) {
    reply.client = scope.client;
    reply.outcome = scope.outcome;
    reply.route = scope.route;
    if (request.method == "HEAD") reply.send_body = false;
    if (scope.session) {
      if (auto cookie = scope.session->NewCookie())
        reply.headers.emplace_back("Set-Cookie", *cookie);
    }
    return reply;
  };

  if (request.method != "GET" && request.method != "HEAD") {
    HttpReply reply = StatusReply(405);
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return finish(std::move(reply));
  }
  Target target = SplitTarget(request.target);
  if (target.path.empty() || target.path.front() != '/') return finish(StatusReply(400));
  auto path = ParseUrlPath(target.path);
  if (!path) return finish(StatusReply(404));

  scope.outcome = VisitOutcome::kNone;  // a resumed request runs again from the start
  if (!scope.clock_read) {
    scope.now = config_.clock->Read();
    scope.steady = config_.steady_now();
    scope.clock_read = true;
  }

  bool refused = false;
  auto route = RouteComponent(*path, target.query, refused);
  if (refused) return finish(StatusReply(404));
  if (route) {
    scope.route = route->item ? metrics::Route::kStatistics : metrics::Route::kCounter;
    return finish(ServeComponent(*route, request, scope, stream));
  }
  scope.route = metrics::Route::kStatic;
  return finish(ServeStatic(*path, target.path, target.query, request, scope));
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

ComponentResult Dispatcher::RunComponent(const ComponentRoute& route, const HttpRequest& request,
                                         RequestScope& scope, Charset charset, ReplyStream* stream,
                                         bool direct) {
  if (route.item && !scope.sees_items) {
    ComponentResult hidden;
    hidden.status = ComponentResult::Status::kUnknownItem;
    return hidden;
  }
  // An item (the statistics page reads every visitor row of the day) runs
  // where it may take its time.
  if (route.item && !scope.may_wait) throw WouldWait{false};
  if (!scope.session) {
    scope.session.emplace(sessions_,
                          CookieValues(HeaderValues(request.headers, "Cookie"), kSessionCookieName),
                          scope.steady);
  }
  const KnownVisitorForm* known = route.component->known_visitor.get();
  if (!route.item) {
    // A caller counted today is answered here; anyone else is counted by the
    // writers.
    if (known && !scope.write_first) {
      std::optional<std::string> text;
      bool read_failed = false;
      if (direct && scope.read && scope.read_given) {
        // The page row read this request awaited; when it does not answer the
        // caller, Answer does as it would have; a read that failed is taken as
        // Answer's own failure (the handlers run).
        scope.read_given = false;
        read_failed = scope.read_end == ReadEnd::kFailed;
        if (scope.read_end == ReadEnd::kAnswered) {
          text = known_.Finish(*known, *scope.read, scope.read_row, *scope.session);
        }
        scope.read.reset();
      } else if (direct && scope.may_await) {
        scope.read = known_.Plan(*known, route.folder, scope.client, scope.now.date);
        if (scope.read) {
          // Nothing done yet: the request stops here (RunOrStop).
          scope.awaits = true;
          return {};
        }
      }
      if (!text && !read_failed) {
        // On a database server, the look-up waits for its answer: not on an
        // event loop, whose other requests (static files too) would wait
        // with it when the server is slow or cut off.
        if (!scope.may_wait && config_.provider->engine().ReadsPipelined()) {
          throw WouldWait{false, true};
        }
        text = known_.Answer(*known, route.folder, scope.client, scope.now.date, *scope.session);
      }
      if (text) {
        ComponentResult result;
        result.status = ComponentResult::Status::kOk;
        AppendEncoded(charset, *text, result.body);
        result.now = scope.now;
        scope.outcome = std::max(scope.outcome, VisitOutcome::kKnown);
        return result;
      }
    }
    if (!scope.may_wait) throw WouldWait{true};
  }
  ComponentCall call;
  call.component = *route.component;
  call.item = route.item;
  call.client_address = scope.client;
  call.folder = route.folder;
  call.now = scope.now;
  call.session = &*scope.session;
  call.request = &request;
  std::optional<ComponentStream> counter_stream;
  if (stream) call.stream = &counter_stream.emplace(*stream, scope.session, charset);
  call.mode = route.item ? ado::AccessMode::kRead : ado::AccessMode::kWrite;
  call.charset = charset;
  ComponentResult result = runner_.Run(call);
  if (!route.item) scope.outcome = std::max(scope.outcome, VisitOutcomeOf(result));
  if (result.status == ComponentResult::Status::kOk) {
    // A run that counted read the clock at the write lock: the request's
    // later runs start from that reading.
    scope.now = result.now;
    if (known && !route.item) known_.Remember(*known, route.folder, scope.client, result.now.date);
  }
  return result;
}

HttpReply Dispatcher::ServeComponent(const ComponentRoute& route, const HttpRequest& request,
                                     RequestScope& scope, ReplyStream* stream) {
  if (route.item && !scope.sees_items) return StatusReply(404);
  // The statistics page declares GB2312 itself.
  const Charset charset = route.item ? Charset::kGb2312 : config_.counter_charset;
  if (request.method == "HEAD") {
    // Running the handlers would count a visit; the length stays unknown.
    HttpReply reply;
    reply.headers = ComponentHeaders(charset);
    return reply;
  }
  ComponentResult result = RunComponent(route, request, scope, charset, stream, true);
  if (scope.awaits) return {};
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

HttpReply Dispatcher::ServeStatic(const UrlPath& path, std::string_view raw_path,
                                  std::string_view query, const HttpRequest& request,
                                  RequestScope& scope) {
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
  if (IsHtmlName(found.name) && found.size <= kMaxIncludePage) {
    auto page = ReadAll(found.file, found.size);
    if (!page) return StatusReply(500);
    if (!FindIncludes(*page).empty()) {
      scope.route = metrics::Route::kPage;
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
      const Charset charset = named.value_or(Charset::kGb2312);
      if (named) reply.headers.front().second = HtmlType(charset);
      reply.headers.emplace_back("Cache-Control", "no-store");
      if (request.method == "HEAD") return reply;  // no visit counted, length unknown
      reply.body = ExpandIncludes(*page, found.folder, request, scope, charset);
    } else {
      reply.body = std::move(*page);
    }
    reply.content_length = reply.body.size();
    return reply;
  }
  reply.content_length = found.size;
  reply.file = std::move(found.file);
  return reply;
}

std::string Dispatcher::ExpandIncludes(std::string_view page,
                                       const std::vector<std::string>& folder,
                                       const HttpRequest& request, RequestScope& scope,
                                       Charset charset) {
  std::string out;
  size_t copied = 0;
  for (const IncludeDirective& include : FindIncludes(page)) {
    Target target = SplitTarget(include.virtual_path);
    std::optional<UrlPath> path;
    if (!target.path.empty() && target.path.front() == '/') {
      path = ParseUrlPath(target.path);
    } else if (auto relative = ParseUrlPath(std::string(1, '/').append(target.path))) {
      path = UrlPath{folder, relative->directory};
      path->segments.insert(path->segments.end(), relative->segments.begin(),
                            relative->segments.end());
    }
    bool refused = false;
    std::optional<ComponentRoute> route;
    if (path) route = RouteComponent(*path, target.query, refused);
    if (!route && !refused) continue;  // not a component: the directive stays as page text
    out.append(page.substr(copied, include.begin - copied));
    copied = include.end;
    if (!route) continue;
    ComponentResult result = RunComponent(*route, request, scope, charset);
    if (result.status == ComponentResult::Status::kOk) out += result.body;
  }
  out.append(page.substr(copied));
  return out;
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
