// A caller answered without the handlers (host/runtime/known_visitors.h, with the
// counter's own form) gets what the handlers give it: the same text and the
// same session entry, from every starting state the visit check meets, on
// every engine; and a caller the handlers counted is remembered from what
// their unit left, with no read after its commit.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/ado/ado.h"
#include "host/component/registry.h"
#include "host/core/ascii.h"
#include "host/core/clock.h"
#include "host/engine/pipelined_reader.h"
#include "host/runtime/dispatcher.h"
#include "host/runtime/known_visitors.h"
#include "host/text/address.h"
#include "pages/counter_fixture.h"
#include "pages/default.h"
#include "pages/snippet.h"
#include "support/forwarding_engine.h"

namespace kq::testing {
namespace {

const Date kToday = Date::FromYmd(2026, 12, 22);
const Date kYesterday = Date::FromYmd(2026, 12, 21);
constexpr char kCaller[] = "192.0.2.7";

// What a session entry is, as far as a later request can tell.
std::string Describe(const ObjectRef& entry) {
  if (entry == nullptr) return "none";
  const auto* rs = dynamic_cast<const ado::Recordset*>(entry.get());
  if (rs == nullptr) return "another object";
  return rs->IsOpen() ? "open record set" : "closed record set";
}

struct Answered {
  std::string body;
  std::string session;
};

struct StartingState {
  const char* name;
  std::function<void(class KnownCallerTest&)> set_up;
  bool answered_first;  // the fast path answers the first call itself
  bool answered_again;  // and the call after the handlers' own
};

class KnownCallerTest : public CounterFixture {
 public:
  using CounterFixture::AddVisitor;
  using CounterFixture::folder_;
  using CounterFixture::SetPageRow;

  void SetUp() override {
    CounterFixture::SetUp();
    if (IsSkipped()) return;
    known_ = std::make_unique<web::KnownVisitors>(*provider_, regional_);
  }

  // The caller through the handlers, on a host of its own (a fresh session),
  // in a unit that follows the rows Remember needs, as the host's does; what
  // it left goes to left_.
  Answered Handlers(Date today) {
    InProcessHost host(*provider_, folder_);
    pages::Default component(kTestPassword, pages::DefaultCredits());
    left_.reset();
    std::optional<web::KnownVisitors::UnitRows> left;
    const auto result =
        host.Run(component, "", kCaller, Instant{today, TimeOfDay::FromHms(12, 0, 0)},
                 ado::AccessMode::kWrite, [&](ado::Workspace& work) {
                   left = web::KnownVisitors::Watch(*form_, folder_.string(), kCaller, work);
                 });
    EXPECT_FALSE(result.error) << result.error_message;
    EXPECT_TRUE(left.has_value());
    if (!result.error) left_ = std::move(left);
    return {result.body, Describe(host.SessionValue(form_->session_key))};
  }
  // Remembers the caller as the host does after the handlers' unit
  // committed, from what it left.
  void RememberAfterHandlers(Date today) {
    ASSERT_TRUE(left_.has_value());
    known_->Remember(*form_, *left_, kCaller, today);
  }
  // The caller through the fast path; nullopt when it leaves it to the
  // handlers.
  std::optional<Answered> Fast(Date today) {
    SessionValues values;
    MapSession session(values);
    const auto body = known_->Answer(*form_, folder_.string(), kCaller, today, session);
    if (!body) return std::nullopt;
    return Answered{*body, Describe(session.Get(form_->session_key))};
  }
  // The fast path in two steps, the page row read by the engine's reader
  // (a database server); nullopt as for Fast, or when the engine has none.
  std::optional<Answered> FastRead(Date today) {
    const auto read = known_->PlanPageRead(*form_, folder_.string(), kCaller, today);
    if (!read) return std::nullopt;
    auto reader = provider_->engine().OpenReader(read->database, read->query);
    if (reader == nullptr) return std::nullopt;
    bool done = false;
    std::optional<std::vector<Value>> row;
    EXPECT_TRUE(reader->Queue(read->params, [&](const Error* error, const std::vector<Value>* r) {
      EXPECT_EQ(error, nullptr);
      if (r != nullptr) row = *r;
      done = true;
    }));
    reader->Flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{reader->Socket(), static_cast<short>(POLLIN | (reader->WantsWrite() ? POLLOUT : 0)),
                0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      if (fd.revents & POLLOUT) reader->Flush();
      if (fd.revents & (POLLIN | POLLERR | POLLHUP)) reader->Readable();
    }
    EXPECT_TRUE(done);
    SessionValues values;
    MapSession session(values);
    const auto body = known_->AnswerFromRow(*form_, *read, row ? &*row : nullptr, session);
    if (!body) return std::nullopt;
    return Answered{*body, Describe(session.Get(form_->session_key))};
  }

  // One call of the caller on `today`: the fast path, on every way it reads,
  // answers as the handlers do, or leaves the caller to them.
  void ExpectEqualAnswers(Date today, bool answered, const char* step) {
    SCOPED_TRACE(step);
    const Row page = PageRow();
    const size_t visitors = Visitors().size();
    const std::optional<Answered> fast = Fast(today);
    const std::optional<Answered> read = FastRead(today);
    const bool pipelined = provider_->engine().ReadsPipelined();
    const Answered handlers = Handlers(today);
    ASSERT_EQ(fast.has_value(), answered);
    if (!answered) return;
    EXPECT_EQ(fast->body, handlers.body);
    EXPECT_EQ(fast->session, handlers.session);
    EXPECT_EQ(handlers.session, "closed record set");
    // The handlers found a known visitor: they counted nothing.
    EXPECT_EQ(PageRow(), page);
    EXPECT_EQ(Visitors().size(), visitors);
    if (pipelined) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->body, handlers.body);
      EXPECT_EQ(read->session, handlers.session);
    }
  }

  std::shared_ptr<const KnownVisitorForm> form_ = pages::KnownVisitorFormFor(kTestPassword);
  std::unique_ptr<web::KnownVisitors> known_;
  std::optional<web::KnownVisitors::UnitRows> left_;  // of the last Handlers
};

const StartingState kStates[] = {
    {"no row", [](KnownCallerTest&) {}, false, true},
    {"today's row",
     [](KnownCallerTest& t) {
       t.SetPageRow({{"TODAY", 3}, {"TOTAL", 10}, {"DATETEMP", Value(kToday)}});
       t.AddVisitor("192.0.2.1", kToday);
       t.AddVisitor(kCaller, kToday);
     },
     true, true},
    {"yesterday's rows",
     [](KnownCallerTest& t) {
       t.SetPageRow({{"TODAY", 2}, {"TOTAL", 9}, {"DATETEMP", Value(kYesterday)}});
       t.AddVisitor("192.0.2.1", kYesterday);
       t.AddVisitor(kCaller, kYesterday);
     },
     false, true},
    {"an empty count",
     [](KnownCallerTest& t) {
       t.SetPageRow({{"TODAY", Value()}, {"TOTAL", Value()}, {"DATETEMP", Value(kToday)}});
       t.AddVisitor(kCaller, kToday);
     },
     false, false},
    {"a new day",
     [](KnownCallerTest& t) {
       // Counted yesterday by the handlers and remembered, as a server
       // remembers a caller once the unit that counted it has committed.
       t.Handlers(kYesterday);
       t.RememberAfterHandlers(kYesterday);
       ASSERT_EQ(t.known_->size(), 1u);
       ASSERT_TRUE(t.Fast(kYesterday).has_value());
     },
     false, true},
};

TEST_P(KnownCallerTest, AnswersAsTheHandlersDoFromEveryStartingState) {
  for (const StartingState& state : kStates) {
    SCOPED_TRACE(state.name);
    TearDown();
    SetUp();
    if (IsSkipped()) return;
    state.set_up(*this);
    ExpectEqualAnswers(kToday, state.answered_first, "first call");
    // The handlers have answered (and counted) it; the server remembers it.
    RememberAfterHandlers(kToday);
    ExpectEqualAnswers(kToday, state.answered_again, "call after the handlers'");
  }
}

// On a database server the page row is read for every answer: a reply made
// from it is made again when a count elsewhere changes it.
TEST_P(KnownCallerTest, AnswersFromTheRowReadShowEachCountElsewhere) {
  SetPageRow({{"TODAY", 3}, {"TOTAL", 10}, {"DATETEMP", Value(kToday)}});
  AddVisitor(kCaller, kToday);
  Handlers(kToday);
  RememberAfterHandlers(kToday);
  if (!provider_->engine().ReadsPipelined()) GTEST_SKIP() << "the engine has no reader";
  for (int count = 0; count < 3; ++count) {
    SCOPED_TRACE(count);
    if (count > 0) SetPageRow({{"TODAY", 3 + count}, {"TOTAL", 10 + count}});
    for (int twice = 0; twice < 2; ++twice) {
      const std::optional<Answered> read = FastRead(kToday);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->body, Handlers(kToday).body);
      EXPECT_NE(read->body.find(std::to_string(10 + count)), std::string::npos) << read->body;
    }
  }
}

// An engine that notes, in order, each statement the host runs (its first
// step: "read <SQL>" for a SELECT, "run <SQL>" otherwise) and each commit of
// a write transaction ("write commit").
class StatementLog final : public ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 protected:
  std::unique_ptr<ado::EngineConnection> Wrap(
      std::unique_ptr<ado::EngineConnection> connection) override {
    return std::make_unique<Connection>(std::move(connection), *this);
  }

 private:
  void Note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  class Statement final : public ForwardingStatement {
   public:
    Statement(std::unique_ptr<ado::EngineStatement> inner, std::string sql, StatementLog& log)
        : ForwardingStatement(std::move(inner)), sql_(std::move(sql)), log_(log) {}
    bool Step() override {
      if (!stepped_) {
        const bool read = sql_.size() >= 6 && EqualsIgnoreCase(sql_.substr(0, 6), "select");
        log_.Note((read ? "read " : "run ") + sql_);
      }
      stepped_ = true;
      return ForwardingStatement::Step();
    }
    void Reset() noexcept override {
      stepped_ = false;
      ForwardingStatement::Reset();
    }

   private:
    const std::string sql_;
    StatementLog& log_;
    bool stepped_ = false;
  };
  class Connection final : public ForwardingConnection {
   public:
    Connection(std::unique_ptr<ado::EngineConnection> inner, StatementLog& log)
        : ForwardingConnection(std::move(inner)), log_(log) {}
    std::unique_ptr<ado::EngineStatement> Prepare(const ado::EngineSql& sql) override {
      return std::make_unique<Statement>(ForwardingConnection::Prepare(sql), sql.sql, log_);
    }
    void Begin(ado::AccessMode mode) override {
      ForwardingConnection::Begin(mode);
      writing_ = mode == ado::AccessMode::kWrite;
    }
    void Commit() override {
      ForwardingConnection::Commit();
      if (writing_) log_.Note("write commit");
    }

   private:
    StatementLog& log_;
    bool writing_ = false;
  };

  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A new visitor's request reads nothing once its unit has committed: the
// host remembers the caller from what the handlers' own unit read and
// wrote, and answers its next request from that memory, without a look at
// its visitor rows.
// A caller counted today before this process knew it (by another server
// on the same database, or before a restart) and answered by the handlers,
// which read only the counts, is remembered after that run: its next
// request is answered from memory, not by the handlers (and, on a database
// server, under the write lock) again and again.
TEST_P(KnownCallerTest, ACallerFoundCountedByTheHandlersIsRememberedAfterThem) {
  SetPageRow({{"TODAY", 3}, {"TOTAL", 10}, {"DATETEMP", Value(kToday)}});
  AddVisitor("192.0.2.1", kToday);
  AddVisitor(kCaller, kToday);
  const Row page = PageRow();
  const Answered handlers = Handlers(kToday);
  EXPECT_EQ(PageRow(), page);  // nothing counted
  EXPECT_EQ(known_->size(), 0u);
  RememberAfterHandlers(kToday);
  EXPECT_EQ(known_->size(), 1u);
  const std::optional<Answered> fast = Fast(kToday);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->body, handlers.body);
}

TEST_P(KnownCallerTest, ANewVisitorIsRememberedWithNoReadAfterItsCommit) {
  // Today as the clock reads it: on a database server, its clock decides
  // the day a unit counts on, and the host's agrees.
  const Instant now = SystemClock().Read();
  const Date today = now.date, yesterday{now.date.days - 1};
  const struct {
    const char* name;
    Date counted;     // the day of the page row and the other visitor's row
    size_t visitors;  // rows once the caller is counted
  } cases[] = {{"a new visitor of the day", today, 2},
               {"the first visitor of the day, with a purge", yesterday, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (IsSkipped()) return;
    SetPageRow({{"TODAY", 2}, {"TOTAL", 9}, {"DATETEMP", Value(c.counted)}});
    AddVisitor("192.0.2.1", c.counted);

    auto log = std::make_shared<StatementLog>(engine_);
    ado::Provider provider(regional_, log);
    ComponentRegistry registry;
    registry.Register(
        {std::string(pages::kProgId),
         std::string(pages::kNameInUrl),
         {"DB_ADD", "VIEW"},
         [] { return std::make_unique<pages::Default>(kTestPassword, pages::DefaultCredits()); },
         form_,
         {"DB_ADD"},
         pages::CounterFileFor(kTestPassword)});
    FixedClock clock(now);
    web::MemoryLog errors;
    web::DispatcherConfig config;
    config.root = root_.string();
    config.registry = &registry;
    config.provider = &provider;
    config.regional = &regional_;
    config.clock = &clock;
    config.log = &errors;
    web::Dispatcher dispatcher(std::move(config));
    const auto get = [&] {
      web::HttpRequest request;
      request.method = "GET";
      request.target = "/KQ_Counter/Default";
      request.peer = *ParseIpAddress(kCaller);
      return dispatcher.Handle(request);
    };

    const web::HttpReply counted = get();
    ASSERT_EQ(counted.status, 200) << counted.body;
    EXPECT_EQ(counted.body.rfind(pages::kSnippetSameWindow, 0), 0u) << counted.body;
    ASSERT_EQ(Visitors().size(), c.visitors);
    const std::vector<std::string> events = log->Take();
    const auto commit = std::find(events.rbegin(), events.rend(), "write commit");
    ASSERT_NE(commit, events.rend()) << "nothing committed";
    std::string after;
    for (auto it = events.rbegin(); it != commit; ++it) {
      if (it->rfind("read ", 0) == 0) after.insert(0, *it + "\n");
    }
    EXPECT_EQ(after, "") << "read after the commit";

    // Answered from memory: no visitor row read, nothing written.
    const web::HttpReply again = get();
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body.rfind(pages::kSnippetNewWindow, 0), 0u) << again.body;
    for (const std::string& event : log->Take()) {
      EXPECT_EQ(AsciiLower(event).find("temp_tb"), std::string::npos) << event;
      EXPECT_NE(event, "write commit");
    }
    EXPECT_EQ(Visitors().size(), c.visitors);
    EXPECT_TRUE(errors.lines().empty());
  }
}

KQ_ON_EVERY_ENGINE(KnownCallerTest);

}  // namespace
}  // namespace kq::testing
