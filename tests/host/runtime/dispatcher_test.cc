/*
 * Drives the web dispatcher in process, with no socket: requests are built by hand and passed to
 * Handle or Resume, and then the reply, the log, the sessions and the stored visitors are checked.
 * The fixture sets the site folder, a scripted component, the database and two hand-moved clocks
 * behind one Dispatcher; a test scripts the component's handlers first and asks for a URL after.
 * Requests take three paths: run whole, stopped with a plan that Resume goes on with, or sent
 * through a ReplyStream as output grows. Scripts, log lines and instance counts carry over between
 * the requests of one test, so later expectations build on earlier requests.
 */
#include "host/runtime/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "host/runtime/host_ops.h"
#include "host/site/site_fixture.h"
#include "host/text/gb2312.h"

namespace kq::web {
namespace {

using testing::FakeComponent;

std::string Header(const HttpReply& reply, std::string_view name) {
  auto values = HeaderValues(reply.headers, name);
  return values.empty() ? "<none>" : std::string(values.front());
}

// The bytes the reply would send.
std::string Body(const HttpReply& reply) {
  // A static file's reply carries an open descriptor in place of text. pread leaves the
  // descriptor's own offset where it was, a short read trims the result to what came, and a failed
  // read gives an empty string, which then fails the caller's comparison.
  if (!reply.file) return reply.body;
  std::string data(reply.content_length.value_or(0), '\0');
  ssize_t n = ::pread(reply.file.get(), data.data(), data.size(), 0);
  data.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return data;
}

// The dispatcher keeps plain pointers to the registry, provider, regional settings, clock and log.
// Those from SiteFixture belong to a base class and log_ is declared above dispatcher_, so all of
// them are built before the dispatcher and destroyed after it. Keep that order when adding
// members.
class DispatcherTest : public ::testing::Test, public testing::SiteFixture {
 protected:
  // An empty list trusts no proxy, so the peer's own address is the visitor's address unless a
  // derived fixture passes a list.
  DispatcherTest() : DispatcherTest(CidrList()) {}
  explicit DispatcherTest(CidrList trusted, sqlcipher::SqlCipherOptions options = {})
      : SiteFixture(options) {
    DispatcherConfig config;
    config.root = root().string();
    config.trusted_proxies = std::move(trusted);
    config.sessions = {3, std::chrono::minutes(20)};
    config.registry = &registry_;
    config.provider = &provider_;
    config.regional = &regional_;
    config.clock = &clock_;
    config.log = &log_;
    // Read through `this` at each call rather than copied, so a test ages sessions by adding to
    // steady_ and need not sleep. It is separate from clock_, which gives the calendar date and
    // time.
    config.steady_now = [this] { return steady_; };
    dispatcher_ = std::make_unique<Dispatcher>(std::move(config));
  }

  // Runs one request to its end on the calling thread: with neither a stream nor a place for a
  // plan, Handle can neither send early nor defer. `peer` must be a valid address, as the parse
  // result is dereferenced unchecked.
  HttpReply Get(const std::string& target, const std::string& peer = "127.0.0.1",
                HeaderList headers = {}, const std::string& method = "GET") {
    HttpRequest request;
    request.method = method;
    request.target = target;
    request.headers = std::move(headers);
    request.peer = *ParseIpAddress(peer);
    return dispatcher_->Handle(request);
  }

  // The folder as the component reports it, with symbolic links resolved; without that, a
  // temporary directory reached through a link would not compare equal. canonical throws when the
  // folder does not exist, so `relative` must name a place that has a component folder.
  std::string Folder(const std::string& relative = "") const {
    return std::filesystem::canonical(root() / relative / "KQ_Counter").string();
  }

  MemoryLog log_;
  SessionStore::TimePoint steady_{};
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, RoutesEventsByUrl) {
  script_.start = [](FakeComponent& f) { f.Write("start"); };
  // Like the counter's DB_ADD, which fails without the record set Start
  // leaves it.
  script_.add = [](FakeComponent&) {
    // Were a URL to reach this handler, the throw would turn the expected 404 into a 500 and leave
    // a log line, so both the status check and the empty log below would catch it.
    throw Error(ErrorCode::kClosed, "DB_ADD", "no record set open");
  };
  script_.view = [](FakeComponent& f) { f.Write("view"); };
  struct Case {
    const char* id;
    const char* target;
    int status;
    const char* body;
  };
  // A null body marks a case that is refused, where the status alone is compared. The refusals
  // cover an item in either letter case, an empty or unknown item, a wrong name after the folder,
  // a trailing slash, and folders that are absent, hidden or nested.
  const Case cases[] = {
      {"r.1", "/KQ_Counter/Default", 200, "start"},
      {"r.2", "/KQ_Counter/Default?WCI=VIEW", 200, "view"},
      // DB_ADD is only handed on to (handed_on_items): no URL reaches it.
      {"r.3", "/KQ_Counter/Default?WCI=DB_ADD", 404, nullptr},
      {"r.3a", "/KQ_Counter/Default?wci=db_add", 404, nullptr},
      {"r.3b", "/sub/KQ_Counter/Default?WCI=DB_ADD", 404, nullptr},
      {"r.4", "/KQ_Counter/default?x=1&wci=VIEW", 200, "view"},
      {"r.5", "/sub/KQ_Counter/Default", 200, "start"},
      {"r.6", "/KQ_Counter/Default?WCI=NOPE", 404, nullptr},
      {"r.7", "/KQ_Counter/Default?WCI=", 404, nullptr},
      {"r.8", "/KQ_Counter/Other", 404, nullptr},
      {"r.9", "/KQ_Counter/Default/", 404, nullptr},
      {"r.10", "/none/KQ_Counter/Default", 404, nullptr},  // no component folder there
      {"r.11", "/.hidden/KQ_Counter/Default", 404, nullptr},
      {"r.12", "/KQ_Counter/KQ_Counter/Default", 404, nullptr},
  };
  for (const Case& c : cases) {
    HttpReply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.id;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.id;
      EXPECT_EQ(Header(reply, "Content-Type"), "text/html; charset=gb2312") << c.id;
      EXPECT_EQ(Header(reply, "Cache-Control"), "no-store") << c.id;
      EXPECT_EQ(reply.content_length, reply.body.size()) << c.id;
    }
  }
  // A refused URL is an ordinary answer and not an error, so after all the 404s above the log is
  // still empty.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DispatcherTest, GivesTheHostOperations) {
  script_.start = [](FakeComponent& f) {
    // The bars separate the parts whose text depends on the machine or the request; the values
    // after them are written with nothing between, to show that Write adds no separator of its
    // own.
    f.Write(f.RemoteAddr() + "|" + f.Folder() + "|");
    f.Write(Value(42));
    f.Write(Value());  // empty writes nothing
    f.Write(f.today());
    f.Write("|今日访问人数: ");
  };
  // The peer is an IPv4 address in its IPv6-mapped form, as a dual-stack socket reports it; the
  // component must see the plain dotted form.
  HttpReply reply = Get("/KQ_Counter/Default", "::ffff:127.0.0.9");
  // "42" and "2026/3/5" run together as "422026/3/5" because the empty Value between them adds
  // nothing. The bytes after the last bar are the Chinese text in GB2312, two bytes to a
  // character.
  EXPECT_EQ(reply.body, "127.0.0.9|" + Folder() +
                            "|422026/3/5|\xbd\xf1\xc8\xd5\xb7\xc3\xce\xca"
                            "\xc8\xcb\xca\xfd: ");
  EXPECT_EQ(Get("/sub/KQ_Counter/Default").body.find("|" + Folder("sub") + "|"), 9u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DispatcherTest, FollowsNextItemOnTheSameInstance) {
  script_.start = [](FakeComponent& f) {
    // Stored in the component object by Start and read back by the handler it hands on to; a fresh
    // instance in between would lose the 7 and print #2.
    f.member = 7;
    f.HandOnToAdd();
  };
  script_.add = [](FakeComponent& f) {
    f.Write("<a href=KQ_Counter/" + f.UrlOfView() + ">" + std::to_string(f.member) + " #" +
            std::to_string(f.instance()));
  };
  HttpReply reply = Get("/KQ_Counter/Default");
  EXPECT_EQ(reply.body, "<a href=KQ_Counter/Default?WCI=VIEW>7 #1");
  // Two handlers ran, yet one instance was made: instances are counted by request, not by handler.
  EXPECT_EQ(script_.instances, 1);
  // The link the handler made raises VIEW.
  script_.view = [](FakeComponent& f) { f.Write("stats"); };
  EXPECT_EQ(Get("/KQ_Counter/Default?WCI=VIEW").body, "stats");
  EXPECT_EQ(script_.instances, 2);  // one new instance per request
}

TEST_F(DispatcherTest, EndStopsWritesAndNextItem) {
  // Text written before End is kept and text after it is dropped without an error, so the reply is
  // "page" with status and log left as usual.
  script_.view = [](FakeComponent& f) {
    f.Write("page");
    f.End();
    f.Write("after");
  };
  EXPECT_EQ(Get("/KQ_Counter/Default?WCI=VIEW").body, "page");
  script_.start = [](FakeComponent& f) {
    f.Write("start");
    // The hand-on is asked for before End, so this shows that End cancels a next item already
    // chosen, not just one chosen later. Otherwise the body would be "startadd".
    f.HandOnToAdd();
    f.End();
  };
  script_.add = [](FakeComponent& f) { f.Write("add"); };
  EXPECT_EQ(Get("/KQ_Counter/Default").body, "start");
}

TEST_F(DispatcherTest, AFailingHandlerGivesAFixedPageAndOneLogLine) {
  script_.start = [](FakeComponent& f) {
    // Output made before the throw must not reach the visitor: half a snippet with an open tag
    // would break the page around it.
    f.Write("<a>partial snippet");
    throw Error(ErrorCode::kNotFound, "Recordset.Open", "no table named TEMP_TB in the file");
  };
  HttpReply reply = Get("/KQ_Counter/Default?x=1", "127.0.0.4");
  EXPECT_EQ(reply.status, 500);
  // The visitor's page may show neither the partial output, nor the table named in the error, nor
  // where the site lies on disk. The log line checked below is where the client, request, error
  // kind, source and message go.
  EXPECT_EQ(reply.body.find("partial"), std::string::npos);
  EXPECT_EQ(reply.body.find("TEMP_TB"), std::string::npos);
  EXPECT_EQ(reply.body.find(root().string()), std::string::npos);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  for (const char* part : {"127.0.0.4", "GET /KQ_Counter/Default?x=1", "not found",
                           "Recordset.Open", "no table named TEMP_TB"}) {
    EXPECT_NE(lines[0].find(part), std::string::npos) << part << " in " << lines[0];
  }

  // An exception that is not a kq::Error takes the same way out: a 500 and one more log line with
  // its what() text, rather than escaping from Handle.
  script_.start = [](FakeComponent&) { throw std::runtime_error("boom"); };
  EXPECT_EQ(Get("/KQ_Counter/Default").status, 500);
  ASSERT_EQ(log_.lines().size(), 2u);
  EXPECT_NE(log_.lines()[1].find("boom"), std::string::npos);

  // An unknown ProgID fails the handler like any other host call.
  script_.start = [](FakeComponent& f) { f.server().CreateObject("Scripting.FileSystemObject"); };
  EXPECT_EQ(Get("/KQ_Counter/Default").status, 500);
}

TEST_F(DispatcherTest, StartRunsOnceUnderTheWriteLockAndAnItemOnlyReads) {
  script_.start = [](FakeComponent& f) {
    // The attempt number is the instance number, so a run that began without the write lock and
    // had to start over would show "attempt 2" here.
    f.Write("attempt " + std::to_string(f.instance()) + ";");
    f.AddVisitor();
    f.Write("added");
  };
  HttpReply reply = Get("/KQ_Counter/Default", "127.0.0.2");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "attempt 1;added");
  EXPECT_EQ(script_.instances, 1);
  EXPECT_EQ(Visitors(), 1);
  EXPECT_TRUE(log_.lines().empty());

  // An item that writes fails, writing nothing.
  script_.view = [](FakeComponent& f) { f.AddVisitor(); };
  // VIEW runs with read access, so its AddVisitor throws instead of upgrading to a write. The
  // count stays at the 1 left by Start, and the single log line is this failure's, as Start logged
  // nothing.
  EXPECT_EQ(Get("/KQ_Counter/Default?WCI=VIEW", "127.0.0.3").status, 500);
  EXPECT_EQ(Visitors(), 1);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find("cannot write"), std::string::npos) << log_.lines()[0];
}

TEST_F(DispatcherTest, ARequestThatMayNotWaitIsDeferredAndResumedWithItsScope) {
  struct Thing : Object {};
  script_.start = [](FakeComponent& f) {
    f.Write("run " + std::to_string(f.instance()) + " ");
    f.Write(f.today());
    // Makes the request create a session. It is stored conditionally so that a handler run twice
    // on one session would not replace the object.
    if (!f.session().Get("seen")) f.session().Set("seen", std::make_shared<Thing>());
    f.AddVisitor();  // needs the write lock
    f.Write(";added");
  };
  WriteFile("page.html", "[<!--#include virtual=\"KQ_Counter/Default\" -->]");
  const Instant before{Date::FromYmd(2026, 3, 5), TimeOfDay::FromHms(10, 0, 0)};
  const Instant after{Date::FromYmd(2026, 3, 6), TimeOfDay::FromHms(0, 0, 1)};
  int round = 0;
  // The same deferral is checked for the component's own URL and for a page that includes it.
  // Neither request sends a cookie, and each uses a peer address of its own, so instances,
  // visitors and sessions all equal `round` after each pass.
  for (const std::string target : {"/KQ_Counter/Default", "/page.html"}) {
    ++round;
    clock_.Set(before);
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    request.peer = *ParseIpAddress("127.0.0." + std::to_string(round));
    std::shared_ptr<Dispatcher::RequestPlan> deferred;
    // Passing a place for a plan tells Handle that it may not wait. It then fills `deferred` and
    // returns an empty reply to be thrown away; the real one comes from Resume, which needs the
    // same request again.
    HttpReply stopped = dispatcher_->Handle(request, nullptr, &deferred);
    ASSERT_NE(deferred, nullptr) << target;
    EXPECT_EQ(stopped.body, "") << target;
    EXPECT_EQ(Visitors(), round - 1) << target;  // nothing stored

    // Resumed once the clock has moved on past midnight: the same session;
    // the run that writes counts on the day it reads at the write lock,
    // taken before its handlers ran, so it runs once.
    clock_.Set(after);
    HttpReply reply = dispatcher_->Resume(request, nullptr, std::move(deferred));
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(script_.instances, round) << target;
    // In the first pass this is "run 1 2026/3/6;added" and in the second "run 2 2026/3/6;added",
    // within the page's brackets. The date is that of `after`, though the request arrived on the
    // 5th.
    const std::string ran = "run " + std::to_string(script_.instances) + " 2026/3/6;added";
    EXPECT_EQ(reply.body, target == "/page.html" ? "[" + ran + "]" : ran) << target;
    EXPECT_EQ(Visitors(), round) << target;
    EXPECT_EQ(dispatcher_->sessions().size(), static_cast<size_t>(round)) << target;
    // The session's cookie must survive the deferral: the first, discarded reply never reaches the
    // visitor, so the cookie has to be in the resumed one.
    EXPECT_NE(Header(reply, "Set-Cookie"), "<none>") << target;
  }
  // Without a known-visitor form nothing is answered on the event loop: a
  // Start that only reads goes to the writers too, a static file does not.
  script_.start = [](FakeComponent& f) { f.Write("read"); };
  WriteFile("plain.txt", "plain");
  HttpRequest request;
  request.method = "GET";
  request.target = "/KQ_Counter/Default";
  request.peer = *ParseIpAddress("127.0.0.9");
  std::shared_ptr<Dispatcher::RequestPlan> deferred;
  EXPECT_EQ(dispatcher_->Handle(request, nullptr, &deferred).body, "");
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(Dispatcher::PlanRunsOn(*deferred), Dispatcher::RunsOn::kWriters);
  EXPECT_EQ(dispatcher_->Resume(request, nullptr, std::move(deferred)).body, "read");
  request.target = "/plain.txt";
  EXPECT_EQ(dispatcher_->Handle(request, nullptr, &deferred).status, 200);
  // A null plan is how a caller knows that the reply it holds is final and that Resume must not be
  // called.
  EXPECT_EQ(deferred, nullptr);
}

// A page planned on the event loop is read once, there: the thread that
// goes on with it runs its includes from that reading, each once, whatever
// the file holds by then.
TEST_F(DispatcherTest, APagePlannedOnTheEventLoopIsReadOnceAndEachIncludeRunsOnce) {
  script_.start = [](FakeComponent& f) {
    f.Write("run " + std::to_string(f.instance()));
    f.AddVisitor();
  };
  script_.view = [](FakeComponent& f) { f.Write("view " + std::to_string(f.instance())); };
  WriteFile("page.html",
            "[<!--#include virtual=\"KQ_Counter/Default\" -->|"
            "<!--#include virtual=\"/KQ_Counter/Default?WCI=VIEW\" -->]");
  HttpRequest request;
  request.method = "GET";
  request.target = "/page.html";
  request.peer = *ParseIpAddress("127.0.0.1");
  std::shared_ptr<Dispatcher::RequestPlan> plan;
  EXPECT_EQ(dispatcher_->Handle(request, nullptr, &plan).body, "");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(script_.instances, 0);
  // Rewritten between planning and resuming. If Resume opened the file again, the body would be
  // "changed since" and no include would run.
  WriteFile("page.html", "changed since");
  HttpReply reply = dispatcher_->Resume(request, nullptr, std::move(plan));
  EXPECT_EQ(reply.status, 200);
  // Instance numbers show both order and count: Start is the first instance and VIEW the second,
  // each made once, in the order the includes stand in the page.
  EXPECT_EQ(reply.body, "[run 1|view 2]");
  EXPECT_EQ(script_.instances, 2);
  EXPECT_EQ(Visitors(), 1);
}

TEST_F(DispatcherTest, AFailureRollsBackWhatTheRequestWrote) {
  script_.start = [](FakeComponent& f) {
    // The insert succeeds within the request's unit of work, and the later throw undoes it; the
    // count of 0 shows that no commit happened on the way to the error page.
    f.AddVisitor();
    throw Error(ErrorCode::kDivisionByZero, "IntDiv", "division by zero");
  };
  EXPECT_EQ(Get("/KQ_Counter/Default").status, 500);
  EXPECT_EQ(Visitors(), 0);
}

// Gives the engine a short wait of 50 ms, so a request that meets a lock held by the test gives up
// quickly. With the usual options such a test would sit out the full timeout.
class BusyDispatcherTest : public DispatcherTest {
 protected:
  BusyDispatcherTest()
      : DispatcherTest(CidrList(),
                       sqlcipher::SqlCipherOptions{std::chrono::milliseconds(50), true}) {}
};

TEST_F(BusyDispatcherTest, AnItemIsDeferredBeforeItRunsAndResumedWithoutTheWriteLock) {
  script_.view = [](FakeComponent& f) {
    auto rs = f.server().CreateObjectAs<ado::Recordset>("ADODB.Recordset");
    // Reads a table through the request's own work, so a wait for the write lock would show up
    // here.
    rs->Open("Select * From TEMP_TB", ado::testing::ConnectionTextFor(f.Folder()));
    f.Write("view");
    rs->Close();
  };
  HttpRequest request;
  request.method = "GET";
  request.target = "/KQ_Counter/Default?WCI=VIEW";
  request.peer = *ParseIpAddress("127.0.0.1");
  std::shared_ptr<Dispatcher::RequestPlan> deferred;
  EXPECT_EQ(dispatcher_->Handle(request, nullptr, &deferred).body, "");
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(script_.instances, 0);  // not run on the event loop at all
  // Another writer holds the file's write lock: a reader is not held up.
  auto holder = provider_.BeginWork(ado::AccessMode::kWrite);
  // BeginWork names no file; the connection text given to Open does, so the file's lock is claimed
  // at the Open and not before. Both must stay in place until Resume has returned.
  ado::Recordset rs(holder);
  rs.Open("Select * From TEMP_TB", ado::testing::ConnectionTextFor(root() / "KQ_Counter"));
  HttpReply reply = dispatcher_->Resume(request, nullptr, std::move(deferred));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "view");
  // The record set works inside the holder's unit, so it is closed before that unit is rolled
  // back.
  rs.Close();
  holder->Rollback();
}

TEST_F(BusyDispatcherTest, ALockedDatabaseGives503) {
  // Another writer holds the file's write lock for the whole request.
  auto holder = provider_.BeginWork(ado::AccessMode::kWrite);
  ado::Recordset rs(holder);
  rs.Open("Select * From TEMP_TB", ado::testing::ConnectionTextFor(root() / "KQ_Counter"));
  script_.start = [](FakeComponent& f) {
    // Written before any reply is sent and then dropped with the rest of the run when the lock
    // cannot be had.
    f.Write("never sent");
    f.AddVisitor();
  };
  HttpReply reply = Get("/KQ_Counter/Default");
  // A lock wait that runs out is a passing condition, so it gets 503 with Retry-After and not the
  // 500 of a failed handler.
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(Header(reply, "Retry-After"), "1");
  EXPECT_EQ(reply.body.find("never sent"), std::string::npos);
  rs.Close();
  holder->Rollback();
  // Once the holder has let go, the same request succeeds: the timed-out attempt left nothing
  // behind that blocks the next writer.
  EXPECT_EQ(Get("/KQ_Counter/Default").status, 200);
}

TEST_F(DispatcherTest, SessionsHoldObjectsByReference) {
  struct Thing : Object {};
  script_.start = [](FakeComponent& f) {
    // The first visit stores an object and says "none"; a later visit that lands in the same
    // session says "found". The body alone thus tells whether a session was recognised.
    if (f.session().Get("RST")) {
      f.Write("found");
    } else {
      f.Write("none");
      f.session().Set("RST", std::make_shared<Thing>());
    }
  };
  HttpReply first = Get("/KQ_Counter/Default");
  EXPECT_EQ(first.body, "none");
  std::string cookie = Header(first, "Set-Cookie");
  // "KQSESSIONID=" is 12 characters and the id 32, so the id is at 12 to 43 and the attributes
  // begin at 44. The length is asserted first because substr throws if the cookie is shorter than
  // the start position.
  ASSERT_EQ(cookie.size(), std::string("KQSESSIONID=; HttpOnly; SameSite=Lax; Path=/").size() + 32)
      << cookie;
  std::string id = cookie.substr(12, 32);
  EXPECT_EQ(cookie.substr(44), "; HttpOnly; SameSite=Lax; Path=/");

  HttpReply second = Get("/KQ_Counter/Default", "127.0.0.1", {{"Cookie", "KQSESSIONID=" + id}});
  EXPECT_EQ(second.body, "found");
  // A recognised session is not announced again, so the cookie is set once, by the reply that
  // created it.
  EXPECT_EQ(Header(second, "Set-Cookie"), "<none>");

  // An id the server never issued is not adopted.
  HttpReply forged = Get("/KQ_Counter/Default", "127.0.0.1",
                         {{"Cookie", "KQSESSIONID=0123456789abcdef0123456789abcdef"}});
  // A well-formed id that is unknown starts a new session under a new id. Taking over the client's
  // value would let the client choose its session's name.
  EXPECT_EQ(forged.body, "none");
  EXPECT_EQ(Header(forged, "Set-Cookie").find("0123456789abcdef0123456789abcdef"),
            std::string::npos);

  // Idle for more than 20 minutes: gone.
  steady_ += std::chrono::minutes(21);
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.1", {{"Cookie", "KQSESSIONID=" + id}}).body,
            "none");
}

TEST_F(DispatcherTest, StaticFilesAndRefusedPaths) {
  WriteFile("style.css", "body{}");
  WriteFile("a b.txt", "spaced");
  WriteFile("docs/index.html", "<p>docs</p>");
  WriteFile(".secret", "s");
  WriteFile("KQ_Counter/readme.txt", "inside");
  WriteFile("sub/Derediz.MDB-wal", "w");
  WriteFile("sub/derediz.mdb-journal", "j");
  // Links are followed before a path is judged: one leaving the site, one to the database and one
  // into a component folder are all refused below, while a link to another file of the site is
  // served.
  std::filesystem::create_symlink("/etc/hostname", root() / "out.txt");
  std::filesystem::create_symlink(root() / "KQ_Counter" / "derediz.mdb", root() / "db.txt");
  std::filesystem::create_symlink(root() / "KQ_Counter", root() / "counter");
  std::filesystem::create_symlink(root() / "style.css", root() / "style2.css");
  struct Case {
    const char* id;
    const char* target;
    int status;
    const char* type;
  };
  // Several refusals come in a plain and an escaped spelling, such as "/sub/derediz.mdb-journal"
  // and "/sub/derediz%2Emdb-journal": names are checked after decoding. Letter case does not
  // matter either, and the database's side files are refused as the database itself is. A null
  // type means that the status alone is checked.
  const Case cases[] = {
      {"st.1", "/style.css", 200, "text/css"},
      {"st.2", "/a%20b.txt?v=2", 200, "text/plain"},
      {"st.3", "/docs/", 200, "text/html"},
      {"st.4", "/docs", 301, nullptr},
      {"st.5", "/style2.css", 200, "text/css"},  // a link inside the site is fine
      {"st.6", "/KQ_Counter/derediz.mdb", 404, nullptr},
      {"st.7", "/KQ_COUNTER/DEREDIZ.MDB", 404, nullptr},
      {"st.8", "/kq_counter/readme.txt", 404, nullptr},
      {"st.9", "/KQ_Counter/", 404, nullptr},
      {"st.10", "/KQ_Counter", 404, nullptr},
      {"st.11", "/sub/Derediz.MDB-wal", 404, nullptr},
      {"st.12", "/sub/derediz.mdb-journal", 404, nullptr},
      {"st.13", "/sub/derediz%2Emdb-journal", 404, nullptr},
      {"st.14", "/.secret", 404, nullptr},
      {"st.15", "/%2esecret", 404, nullptr},
      {"st.16", "/docs/../style.css", 404, nullptr},
      {"st.17", "/docs/%2e%2e/style.css", 404, nullptr},
      {"st.18", "/docs%2f..%2fstyle.css", 404, nullptr},
      {"st.19", "/docs\\index.html", 404, nullptr},
      {"st.20", "/style.css%00.html", 404, nullptr},
      {"st.21", "/out.txt", 404, nullptr},             // a link out of the site
      {"st.22", "/db.txt", 404, nullptr},              // a link to the database
      {"st.23", "/counter/readme.txt", 404, nullptr},  // a link into a component folder
      {"st.24", "/missing.html", 404, nullptr},
      {"st.25", "/style.css/", 404, nullptr},
      {"st.26", "/", 404, nullptr},  // no index page at the root yet
  };
  for (const Case& c : cases) {
    HttpReply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.id;
    if (c.type) {
      EXPECT_EQ(Header(reply, "Content-Type"), c.type) << c.id;
    }
  }
  EXPECT_EQ(Body(Get("/style.css")), "body{}");
  // The redirect puts the slash before the query, "/docs/?x=1", so the query is kept and relative
  // links in the index page resolve inside the folder.
  EXPECT_EQ(Header(Get("/docs?x=1"), "Location"), "/docs/?x=1");
  // Every refusal is the same answer.
  EXPECT_EQ(Get("/KQ_Counter/derediz.mdb").body, Get("/missing.html").body);

  HttpReply head = Get("/style.css", "127.0.0.1", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.send_body);
  // "body{}" is 6 bytes: HEAD announces the length that GET would send while send_body holds the
  // bytes back.
  EXPECT_EQ(head.content_length, 6u);

  HttpReply post = Get("/style.css", "127.0.0.1", {}, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(Header(post, "Allow"), "GET, HEAD");
}

TEST_F(DispatcherTest, CountedPagesIncludeTheComponent) {
  script_.start = [](FakeComponent& f) {
    f.Write("[" + f.RemoteAddr() + " " + f.Folder() + " 今]");
    f.session().Set("RST", std::make_shared<Object>());
  };
  // The page's own bytes (GB2312 here) are sent as they are.
  WriteFile("index.html",
            "<p>\xc4\xe3\xba\xc3 <!--#include virtual=\"KQ_Counter/Default\" --> end</p>");
  // An include without a leading slash starts from the page's own folder and so reaches
  // sub/KQ_Counter; one with a slash starts from the site's root. The third names no component,
  // and its tag goes out as it was written.
  WriteFile("sub/page.htm",
            "<!--#include virtual=\"KQ_Counter/Default\"-->|"
            "<!--#include virtual=\"/KQ_Counter/Default\" -->|"
            "<!--#include virtual=\"other.txt\" -->");
  HttpReply page = Get("/", "127.0.0.3");
  EXPECT_EQ(page.status, 200);
  // The page's bytes pass through untouched while the component's text is encoded: its last
  // character becomes \xbd\xf1, between page bytes that were GB2312 from the start.
  EXPECT_EQ(page.body, "<p>\xc4\xe3\xba\xc3 [127.0.0.3 " + Folder() + " \xbd\xf1] end</p>");
  EXPECT_EQ(Header(page, "Content-Type"), "text/html");
  EXPECT_EQ(Header(page, "Cache-Control"), "no-store");
  EXPECT_NE(Header(page, "Set-Cookie"), "<none>");  // the page's visitor got the session

  HttpReply sub = Get("/sub/page.htm", "127.0.0.3");
  EXPECT_EQ(sub.body, "[127.0.0.3 " + Folder("sub") + " \xbd\xf1]|[127.0.0.3 " + Folder() +
                          " \xbd\xf1]|<!--#include virtual=\"other.txt\" -->");

  // A failing component leaves its include empty, and logs.
  script_.start = [](FakeComponent& f) {
    f.Write("partial");
    throw Error(ErrorCode::kDatabase, "Recordset.Update", "disk I/O error");
  };
  page = Get("/", "127.0.0.3");
  EXPECT_EQ(page.status, 200);
  // Two blanks are left, the one before the include and the one after it, with the component's
  // "partial" gone. The page itself still answers 200, since a broken counter should not take it
  // down.
  EXPECT_EQ(page.body, "<p>\xc4\xe3\xba\xc3  end</p>");
  EXPECT_EQ(log_.lines().size(), 1u);

  // HEAD counts nobody.
  int before = script_.instances;
  HttpReply head = Get("/", "127.0.0.3", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // The length of a page with includes is known only after running them, and HEAD runs none, so no
  // length is given.
  EXPECT_FALSE(head.content_length);
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.3", {}, "HEAD").status, 200);
  EXPECT_EQ(script_.instances, before);
}

// Where a page's includes lead is read once per page: a page written anew
// is read anew, each folder's page from its own folder.
TEST_F(DispatcherTest, ARewrittenPageLeadsItsIncludesWhereItsNewTextSays) {
  script_.start = [](FakeComponent& f) {
    f.Write(std::string("[").append(f.Folder()).append("]"));
  };
  WriteFile("index.html", "<!--#include virtual=\"KQ_Counter/Default\" -->");
  WriteFile("sub/index.html", "<!--#include virtual=\"KQ_Counter/Default\" -->");
  // Both pages hold the same text, so a result remembered by text alone would give the second page
  // the root's folder. The third request checks that serving sub did not disturb what is known
  // about the root page.
  EXPECT_EQ(Get("/").body, "[" + Folder() + "]");
  EXPECT_EQ(Get("/sub/").body, "[" + Folder("sub") + "]");
  EXPECT_EQ(Get("/").body, "[" + Folder() + "]");
  WriteFile("index.html",
            "<!--#include virtual=\"sub/KQ_Counter/Default\" -->|"
            "<!--#include virtual=\"/KQ_Counter/Default?x=1\" -->|"
            "<!--#include virtual=\"nowhere.txt\" -->");
  EXPECT_EQ(Get("/").body,
            "[" + Folder("sub") + "]|[" + Folder() + "]|<!--#include virtual=\"nowhere.txt\" -->");
}

TEST_F(DispatcherTest, APageDeclaringASetTheCounterCannotWriteGetsGb2312AndOneWarning) {
  script_.start = [](FakeComponent& f) { f.Write("今"); };
  WriteFile("latin.html",
            "<meta charset=iso-8859-1><!--#include virtual=\"KQ_Counter/Default\" -->");
  // Asked for twice so that the single log line below shows the warning is given once for the
  // page, not at each visit.
  for (int i = 0; i < 2; ++i) {
    HttpReply page = Get("/latin.html");
    // The counter's character is still sent as GB2312 bytes, although the page declares another
    // set, and the page's own declaration is not rewritten.
    EXPECT_EQ(page.body, "<meta charset=iso-8859-1>\xbd\xf1");
    EXPECT_EQ(Header(page, "Content-Type"), "text/html");
  }
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_NE(log_.lines()[0].find("/latin.html declares the character set \"iso-8859-1\""),
            std::string::npos)
      << log_.lines()[0];
}

// A ReplyStream that records what the dispatcher sent through it.
struct RecordingStream : ReplyStream {
  bool Begin(int status, const HeaderList& headers) override {
    events.push_back("begin " + std::to_string(status));
    head = headers;
    return true;
  }
  bool Write(std::string_view bytes) override {
    // Compares the value before the decrement: with 1, the first write is taken and the second
    // refused. Starting from -1 the count moves away from zero, so nothing is refused. A refused
    // write leaves no event and no bytes.
    if (writes_left-- == 0) return false;  // it can take no more
    events.emplace_back("write");
    body.append(bytes);
    return true;
  }
  void Complete() override {
    events.emplace_back("finish");
    // Runs inside Complete, so it sees the database exactly as it stands when the dispatcher
    // declares the reply finished.
    if (on_finish) on_finish();
  }
  void Abort() override { events.emplace_back("abort"); }

  std::vector<std::string> events;
  HeaderList head;
  std::string body;
  int writes_left = -1;  // -1: every write is taken
  std::function<void()> on_finish;
};

// A line of a long page, with characters to encode.
std::string PageLine(int i) { return "<tr><td>" + std::to_string(i) + " 今日访客：</td></tr>"; }

class StreamingDispatcherTest : public DispatcherTest {
 protected:
  // Offers a stream but no place for a plan, so the request runs to its end here. The returned
  // reply's `streamed` tells which of the two holds the output: the stream when true, reply.body
  // when false.
  HttpReply Stream(const std::string& target, RecordingStream& stream) {
    HttpRequest request;
    request.method = "GET";
    request.target = target;
    request.peer = *ParseIpAddress("127.0.0.5");
    return dispatcher_->Handle(request, &stream);
  }
};

TEST_F(StreamingDispatcherTest, ALongOutputStreamsAndEndsAfterTheCommit) {
  // Short: kept whole, as without a stream.
  script_.start = [](FakeComponent& f) { f.Write("short 今"); };
  RecordingStream unused;
  HttpReply reply = Stream("/KQ_Counter/Default", unused);
  EXPECT_FALSE(reply.streamed);
  EXPECT_EQ(reply.body, "short \xbd\xf1");
  EXPECT_TRUE(unused.events.empty());

  // Long: the head once the threshold is passed, then the rest; finished
  // only when what the request wrote is committed.
  std::string text;
  // Builds what the handler will write line by line. A line takes 29 bytes in GB2312 plus the
  // digits of its number, so the whole comes to 668,890 bytes.
  for (int i = 0; i < 20000; ++i) text += PageLine(i);
  script_.start = [](FakeComponent& f) {
    f.session().Set("RST", std::make_shared<Object>());
    f.AddVisitor();
    for (int i = 0; i < 20000; ++i) f.Write(PageLine(i));
  };
  RecordingStream stream;
  // Starts at -1 so that a finish that never came differs from one that came before the commit,
  // which would read 0.
  int64_t visitors_at_finish = -1;
  stream.on_finish = [&] { visitors_at_finish = Visitors(); };
  reply = Stream("/KQ_Counter/Default", stream);
  EXPECT_TRUE(reply.streamed);
  EXPECT_FALSE(reply.close);
  // Pieces are encoded as they are written, so this also shows that no character is split or lost
  // where one piece ends and the next begins.
  EXPECT_EQ(stream.body, EncodeGb2312(text));  // the bytes of the whole text, encoded at once
  // One begin, one finish and at least two writes: the output went out in parts and was not
  // gathered into a single write.
  ASSERT_GE(stream.events.size(), 4u);
  EXPECT_EQ(stream.events.front(), "begin 200");
  EXPECT_EQ(stream.events.back(), "finish");
  EXPECT_EQ(visitors_at_finish, 1);
  // Looks in the headers handed to Begin, since those are what a streamed reply sends. The session
  // is stored before the long output, so its cookie can still be among them.
  auto head = [&](std::string_view name) {
    auto values = HeaderValues(stream.head, name);
    return values.empty() ? "<none>" : std::string(values.front());
  };
  EXPECT_EQ(head("Content-Type"), "text/html; charset=gb2312");
  EXPECT_EQ(head("Cache-Control"), "no-store");
  EXPECT_EQ(head("Set-Cookie").substr(0, 12), "KQSESSIONID=");
  EXPECT_EQ(script_.instances, 2);  // short, then the long one, each run once
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(StreamingDispatcherTest, AFailureOnceStreamingAbortsTheReply) {
  struct Case {
    const char* id;
    std::function<void(FakeComponent&)> fail;
    int writes_taken;  // by the stream; -1: all
    const char* logged;
    const char* target = "/KQ_Counter/Default";
  };
  // In c.2 the offset counts from the start of the text handed to Write, not of the page, which is
  // why it is 0 after thousands of lines. In c.4 the handler itself does nothing wrong; the stream
  // refuses its second write.
  const Case cases[] = {
      {"c.1",
       [](FakeComponent&) {
         throw Error(ErrorCode::kDatabase, "Recordset.MoveNext", "disk I/O error");
       },
       -1, "disk I/O error"},
      {"c.2", [](FakeComponent& f) { f.Write("€"); }, -1, "U+20AC at offset 0 has no GB2312 code"},
      // A write in a read-only item once the page began: nothing kept.
      {"c.3", [](FakeComponent& f) { f.AddVisitor(); }, -1, "cannot write",
       "/KQ_Counter/Default?WCI=VIEW"},
      // The stream takes no more.
      {"c.4", [](FakeComponent&) {}, 1, "the reply could not be kept"},
  };
  for (const Case& c : cases) {
    // Set back so that each case can expect exactly one run: once output has gone out, the handler
    // cannot be run over again.
    script_.instances = 0;
    script_.start = [&c](FakeComponent& f) {
      // These 5000 lines make 163,890 bytes, which pass the threshold, so the head with its 200 is
      // already sent when c.fail runs.
      for (int i = 0; i < 5000; ++i) f.Write(PageLine(i));
      c.fail(f);
      for (int i = 0; i < 5000; ++i) f.Write(PageLine(i));
    };
    // The same script answers both events, as c.3 asks for VIEW to get read access while the
    // others go to Start.
    script_.view = script_.start;
    RecordingStream stream;
    stream.writes_left = c.writes_taken;
    size_t lines_before = log_.lines().size();
    HttpReply reply = Stream(c.target, stream);
    EXPECT_TRUE(reply.streamed) << c.id;
    // The 200 is gone and cannot be taken back, so the connection has to be closed: a cut-off
    // reply is then the sign of failure, and a finish event would make it look complete.
    EXPECT_TRUE(reply.close) << c.id;
    ASSERT_FALSE(stream.events.empty()) << c.id;
    EXPECT_EQ(stream.events.front(), "begin 200") << c.id;
    EXPECT_EQ(stream.events.back(), "abort") << c.id;
    EXPECT_EQ(std::count(stream.events.begin(), stream.events.end(), "finish"), 0) << c.id;
    EXPECT_EQ(script_.instances, 1) << c.id;
    EXPECT_EQ(Visitors(), 0) << c.id;
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), lines_before + 1) << c.id;
    EXPECT_NE(lines.back().find("error client=127.0.0.5"), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find(c.logged), std::string::npos) << c.id << ": " << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" (after part of the reply was made)")) << lines.back();
  }
}

TEST_F(StreamingDispatcherTest, AFailureBeforeTheThresholdSendsOnlyThe500) {
  script_.start = [](FakeComponent& f) {
    // Ten bytes short of the threshold, and the character after it takes three even in UTF-8, so
    // the failure comes while all output is still held back and a proper 500 can replace it.
    f.Write(std::string(kStreamThreshold - 10, 'x'));
    f.Write("€");
  };
  RecordingStream stream;
  HttpReply reply = Stream("/KQ_Counter/Default", stream);
  EXPECT_FALSE(reply.streamed);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, StatusReply(500).body);
  EXPECT_TRUE(stream.events.empty());
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(StreamingDispatcherTest, AnIncludedCounterIsNeverStreamed) {
  // Three times the threshold would stream if asked for by its own URL. Inside a page the output
  // is one part of a body put together whole, so the stream stays untouched.
  script_.start = [](FakeComponent& f) { f.Write(std::string(3 * kStreamThreshold, 'x')); };
  WriteFile("index.html", "<p><!--#include virtual=\"KQ_Counter/Default\" --></p>");
  RecordingStream stream;
  HttpReply page = Stream("/", stream);
  EXPECT_FALSE(page.streamed);
  EXPECT_EQ(page.body, "<p>" + std::string(3 * kStreamThreshold, 'x') + "</p>");
  EXPECT_TRUE(stream.events.empty());
}

class ProxyDispatcherTest : public DispatcherTest {
 protected:
  ProxyDispatcherTest() : DispatcherTest(CidrList::Parse("127.0.0.1, 10.0.0.0/8")) {}
};

TEST_F(ProxyDispatcherTest, ForwardedAddressesCountOnlyFromTrustedPeers) {
  script_.start = [](FakeComponent& f) { f.Write(f.RemoteAddr()); };
  const HeaderList forwarded = {{"X-Forwarded-For", "198.51.100.7, 10.1.1.1"}};
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.1", forwarded).body, "198.51.100.7");
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.2", forwarded).body, "127.0.0.2");
  // Repeated headers count as one list in their order, so the last one is rightmost and wins over
  // 203.0.113.1. The address is given in its lower-case form.
  EXPECT_EQ(Get("/KQ_Counter/Default", "127.0.0.1",
                {{"X-Forwarded-For", "203.0.113.1"}, {"X-Forwarded-For", "2001:DB8::5"}})
                .body,
            "2001:db8::5");
  int before = script_.instances;
  // An unreadable address from a trusted proxy refuses the request before the component is
  // created, rather than counting the proxy's own address as a visitor.
  HttpReply bad = Get("/KQ_Counter/Default", "127.0.0.1", {{"X-Forwarded-For", "evil"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(script_.instances, before);  // nothing ran, nothing counted
}

}  // namespace
}  // namespace kq::web
