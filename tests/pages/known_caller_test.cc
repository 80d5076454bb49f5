// A caller answered without the handlers (host/runtime/known_visitors.h, with the
// counter's own form) gets what the handlers give it: the same text and the
// same session entry, from every starting state the visit check meets, on
// every engine.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ado/ado.h"
#include "host/engine/pipelined_reader.h"
#include "host/runtime/known_visitors.h"
#include "pages/counter_fixture.h"
#include "pages/default.h"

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

  // The caller through the handlers, on a host of its own (a fresh session).
  Answered Handlers(Date today) {
    InProcessHost host(*provider_, folder_);
    pages::Default component(kTestPassword, pages::DefaultCredits());
    const auto result =
        host.Run(component, "", kCaller, Instant{today, TimeOfDay::FromHms(12, 0, 0)});
    EXPECT_FALSE(result.error) << result.error_message;
    return {result.body, Describe(host.SessionValue(form_->session_key))};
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
       t.known_->Remember(*t.form_, t.folder_.string(), kCaller, kYesterday);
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
    known_->Remember(*form_, folder_.string(), kCaller, kToday);
    ExpectEqualAnswers(kToday, state.answered_again, "call after the handlers'");
  }
}

KQ_ON_EVERY_ENGINE(KnownCallerTest);

}  // namespace
}  // namespace kq::testing
