// A request that read the clock before midnight and reaches the write lock
// only after midnight: it counts on the new day, whatever was counted while
// it waited, and never purges the new day's visitors.
//
// The request is held at the write lock by a gate in front of the engine's
// BEGIN IMMEDIATE (the host, the pool and the file are the real ones), while
// the clock passes midnight and a request of the new day runs: queued behind
// it in the same process, or counted meanwhile by another process (another
// host with a pool of its own on the same file).
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "faults/counter_site.h"
#include "host/engine/engine.h"
#include "support/forwarding_engine.h"

namespace kq::testing {
namespace {

// Holds every write transaction of its connections before it begins, while
// armed.
class Gate {
 public:
  void Arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }
  // Waits until a writer is held at the gate.
  bool WaitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ > 0; });
  }
  // The write transactions begun through the gate, held or not.
  int begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }
  void Pass() {
    std::unique_lock lock(mutex_);
    ++begun_;
    if (!armed_) return;
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !armed_; });
    --held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  int held_ = 0;
  int begun_ = 0;
};

class GatedConnection final : public ForwardingConnection {
 public:
  GatedConnection(std::unique_ptr<ado::EngineConnection> inner, std::shared_ptr<Gate> gate)
      : ForwardingConnection(std::move(inner)), gate_(std::move(gate)) {}
  void Begin(ado::AccessMode mode) override {
    if (mode == ado::AccessMode::kWrite) gate_->Pass();
    ForwardingConnection::Begin(mode);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GatedEngine final : public ForwardingEngine {
 public:
  GatedEngine(std::shared_ptr<ado::Engine> inner, std::shared_ptr<Gate> gate)
      : ForwardingEngine(std::move(inner)), gate_(std::move(gate)) {}
  std::chrono::milliseconds BusyTimeout() const override { return std::chrono::seconds(30); }

 private:
  std::unique_ptr<ado::EngineConnection> Wrap(
      std::unique_ptr<ado::EngineConnection> connection) override {
    return std::make_unique<GatedConnection>(std::move(connection), gate_);
  }

  std::shared_ptr<Gate> gate_;
};

const Date kOldDay = Date::FromYmd(2026, 12, 31);
const Date kNewDay = Date::FromYmd(2027, 1, 1);
constexpr char kCounter[] = "/KQ_Counter/Default";
constexpr char kEarly[] = "198.51.100.1";  // read the clock before midnight
constexpr char kLate[] = "198.51.100.2";   // read it after midnight

bool Counted(const web::HttpReply& reply) {
  return reply.status == 200 && reply.body.find("target=_blank") == std::string::npos;
}

// The visitor rows of a State() text (every line after the page row).
std::string VisitorRows(const std::string& state) { return state.substr(state.find('\n') + 1); }

size_t Warnings(const CounterSite::Host& host, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : host.log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

struct Case {
  const char* name;
  bool other_process;  // the late request runs in another process and counts first
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Counted up to `day` (41 in all), with one visitor of it.
void CountedUpTo(CounterSite& site, Date day) {
  site.Exec(
      "UPDATE PAGE_TB SET TOTAL = 41, TODAY = 1, TOMONTH = 12, DAYMAX = 9, THEDAY = ?1, "
      "MONTHMAX = 30, THEMONTH = '2026/12', DATETEMP = ?2",
      {Value(Date::FromYmd(2026, 12, 4)), Value(day)});
  site.Exec("INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES ('10.0.0.1', ?1, ?2)",
            {Value(day), Value(TimeOfDay::FromHms(0, 0, 0))});
}

class MidnightTest : public ::testing::TestWithParam<Case> {};

TEST_P(MidnightTest, ARequestThatWaitedForTheLockCountsOnTheNewDay) {
  CounterSite site;
  CountedUpTo(site, kOldDay);
  site.SetClock(Instant{kOldDay, TimeOfDay::FromHms(23, 59, 59)});

  auto gate = std::make_shared<Gate>();
  auto early_host = site.MakeHost(std::make_shared<GatedEngine>(site.engine(), gate));
  std::unique_ptr<CounterSite::Host> other;
  if (GetParam().other_process) other = site.MakeHost(site.engine());
  CounterSite::Host& late_host = other ? *other : *early_host;

  gate->Arm();
  web::HttpReply early, late;
  std::thread early_request([&] { early = early_host->Get(kCounter, kEarly); });
  ASSERT_TRUE(gate->WaitHeld());
  site.SetClock(Instant{kNewDay, TimeOfDay::FromHms(0, 0, 1)});
  if (GetParam().other_process) {
    late = late_host.Get(kCounter, kLate);
    ASSERT_TRUE(Counted(late)) << late.body;
    gate->Open();
    early_request.join();
  } else {
    std::thread late_request([&] { late = late_host.Get(kCounter, kLate); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // queued behind the early one
    gate->Open();
    early_request.join();
    late_request.join();
  }

  EXPECT_TRUE(Counted(early)) << early.body;
  EXPECT_TRUE(Counted(late)) << late.body;
  // The early request took the write lock once: its handlers ran once, on
  // the reading made there.
  if (GetParam().other_process) {
    EXPECT_EQ(gate->begun(), 1);
  }
  // Both on the new day; the old day's visitor purged, nobody else.
  EXPECT_EQ(VisitorRows(site.State()),
            "198.51.100.1 2027/1/1 0:00:01\n198.51.100.2 2027/1/1 0:00:01\n");
  const std::string warning = "is earlier than the last counted day";
  EXPECT_EQ(Warnings(*early_host, warning) + (other ? Warnings(*other, warning) : 0), 0u);

  // Coming back on the new day, each is known.
  for (auto [host, client] : {std::pair{early_host.get(), kEarly}, std::pair{&late_host, kLate}}) {
    const web::HttpReply again = host->Get(kCounter, client);
    EXPECT_EQ(again.status, 200);
    EXPECT_FALSE(Counted(again)) << client << " counted twice on the new day";
  }
  std::istringstream page_row(site.State());
  std::string pagename, total, today;
  page_row >> pagename >> total >> today;
  EXPECT_EQ(total, "43");
  EXPECT_EQ(today, "2");
  EXPECT_EQ(site.IntegrityCheck(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Midnight, MidnightTest,
                         ::testing::Values(Case{"SameProcess", false}, Case{"OtherProcess", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The clock set back while a request waits for the lock. By more than
// clock_step_back_s: it counts on the earlier date it reads there, as a
// request that read it so from the start does, and says so in the log. By
// less: it counts on the last counted day, at the last counted moment.
struct SetBack {
  const char* name;
  TimeOfDay at;          // on the old day, read at the lock
  const char* visitors;  // the visitor rows after it
  const char* warning;
};

void PrintTo(const SetBack& c, std::ostream* os) { *os << c.name; }

class ClockSetBackTest : public ::testing::TestWithParam<SetBack> {};

TEST_P(ClockSetBackTest, ARequestWaitingForTheLockCountsOnTheDayTheReadingThereGives) {
  CounterSite site;
  CountedUpTo(site, kNewDay);
  site.SetClock(Instant{kNewDay, TimeOfDay::FromHms(0, 0, 5)});
  auto gate = std::make_shared<Gate>();
  auto host = site.MakeHost(std::make_shared<GatedEngine>(site.engine(), gate));
  gate->Arm();
  web::HttpReply reply;
  std::thread request([&] { reply = host->Get(kCounter, kEarly); });
  ASSERT_TRUE(gate->WaitHeld());
  site.SetClock(Instant{kOldDay, GetParam().at});
  gate->Open();
  request.join();

  EXPECT_TRUE(Counted(reply)) << reply.body;
  EXPECT_EQ(VisitorRows(site.State()), GetParam().visitors);
  EXPECT_EQ(Warnings(*host, GetParam().warning), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ClockSetBack, ClockSetBackTest,
    ::testing::Values(SetBack{"AnHour", TimeOfDay::FromHms(23, 0, 0),
                              "198.51.100.1 2026/12/31 23:00:00\n",
                              "the server's date 2026/12/31 is earlier than the last counted day "
                              "2027/1/1; counting it as a new day"},
                      SetBack{"TwoSeconds", TimeOfDay::FromHms(23, 59, 58),
                              "10.0.0.1 2027/1/1 0:00:00\n198.51.100.1 2027/1/1 0:00:00\n",
                              "the clock reads 2026/12/31 23:59:58, 2 s before the last counted "
                              "moment 2027/1/1 0:00:00"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq::testing
