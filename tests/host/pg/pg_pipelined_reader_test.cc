// The pipelined reader of an event-loop thread, driven here by poll(2) on
// its socket as the loop would: the runs of several sends answered in
// order, each from its own snapshot; a run the server refuses fails only
// the runs of its send; a connection cut fails every run out and breaks
// the reader; runs beyond its bound are not taken.
#include "host/pg/pg_pipelined_reader.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/ado/ado_fixture.h"
#include "host/pg/pg_engine.h"
#include "support/pg_support.h"

namespace kq::pg {
namespace {

// What a run came to: "error", "none", or the first row's columns after the
// row id, joined with ','.
struct Outcomes {
  std::vector<std::string> seen;
  ado::PipelinedReader::Done Next() {
    return [this](const Error* error, const std::vector<Value>* row) {
      std::string text = error ? "error" : row ? "" : "none";
      if (row) {
        for (size_t i = 1; i < row->size(); ++i) {
          if (i > 1) text += ',';
          text += (*row)[i].kind() == Value::Kind::kInt ? std::to_string((*row)[i].AsInt()) : "?";
        }
      }
      seen.push_back(text);
    };
  }
};

class PgPipelinedReaderTest : public ado::testing::AdoFixture {
 protected:
  void SetUp() override {
    UsePostgres();
    if (IsSkipped()) return;
    schema_ = SchemaName(".");
  }
  std::unique_ptr<ado::PipelinedReader> Open(std::vector<std::string> columns,
                                             const std::string& where) {
    ado::EngineQuery query;
    query.table = "PAGE_TB";
    query.columns = std::move(columns);
    query.where_column = where;
    return active_->OpenReader(file().string(), query);
  }
  // Flushes, then reads until no run is out (within a generous bound).
  static void Drive(ado::PipelinedReader& reader) {
    reader.Flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reader.InFlight() > 0 && !reader.Broken() &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{reader.Socket(), static_cast<short>(POLLIN | (reader.WantsWrite() ? POLLOUT : 0)),
               0};
      ASSERT_GE(::poll(&p, 1, 1000), 0);
      if (p.revents & POLLOUT) reader.Flush();
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) reader.Readable();
    }
    EXPECT_EQ(reader.InFlight(), 0u);
  }
  void Sql(const std::string& sql) const { kq::testing::RunSql(database_->url(), sql); }

  std::string schema_;
};

TEST_F(PgPipelinedReaderTest, RunsOfSeveralSendsAreAnsweredInOrderEachFromItsSnapshot) {
  auto reader = Open({"TODAY", "TOTAL"}, "PAGENAME");
  ASSERT_NE(reader, nullptr);
  Sql("UPDATE " + schema_ + ".page_tb SET today = 3, total = 10");
  Outcomes outcomes;
  for (const char* page : {"default.asp", "no such page", "DEFAULT.ASP"}) {
    ASSERT_TRUE(reader->Queue({Value(std::string(page))}, outcomes.Next()));
  }
  EXPECT_EQ(reader->InFlight(), 3u);
  Drive(*reader);
  // A commit between two sends is seen by the second.
  Sql("UPDATE " + schema_ + ".page_tb SET today = 4, total = 11");
  ASSERT_TRUE(reader->Queue({Value(std::string("default.asp"))}, outcomes.Next()));
  Drive(*reader);
  EXPECT_EQ(outcomes.seen, (std::vector<std::string>{"3,10", "none", "3,10", "4,11"}));
  EXPECT_FALSE(reader->Broken());
}

TEST_F(PgPipelinedReaderTest, ARunRefusedFailsTheRestOfItsSendOnly) {
  // TOTAL is a number: the server refuses a text that is none.
  auto reader = Open({"TODAY"}, "TOTAL");
  Sql("UPDATE " + schema_ + ".page_tb SET today = 2, total = 5");
  Outcomes outcomes;
  for (const char* total : {"5", "five", "05"}) {
    ASSERT_TRUE(reader->Queue({Value(std::string(total))}, outcomes.Next()));
  }
  Drive(*reader);
  ASSERT_TRUE(reader->Queue({Value(int64_t{5})}, outcomes.Next()));
  Drive(*reader);
  EXPECT_EQ(outcomes.seen, (std::vector<std::string>{"2", "error", "error", "2"}));
  EXPECT_FALSE(reader->Broken());
}

// Runs of one send with the same values are answered by one statement, the
// first of them, and with it (before the runs queued between them): a later
// one shares its answer even after a run between them failed, while a run
// with other values after the failure fails. A commit after the send is
// seen by the runs of the next one.
TEST_F(PgPipelinedReaderTest, RunsOfOneSendWithTheSameValuesShareOneAnswer) {
  auto reader = Open({"TODAY"}, "TOTAL");
  Sql("UPDATE " + schema_ + ".page_tb SET today = 2, total = 5");
  Outcomes outcomes;
  std::vector<std::string> answers(7);  // by run, in the order queued
  auto run = [&](const char* total, size_t slot) {
    auto record = outcomes.Next();
    return reader->Queue({Value(std::string(total))},
                         [&, record, slot](const Error* error, const std::vector<Value>* row) {
                           record(error, row);
                           answers[slot] = outcomes.seen.back();
                         });
  };
  size_t slot = 0;
  for (const char* total : {"5", "five", "5", "05", "5"}) ASSERT_TRUE(run(total, slot++));
  EXPECT_EQ(reader->InFlight(), 5u);
  Drive(*reader);
  EXPECT_EQ(outcomes.seen, (std::vector<std::string>{"2", "2", "2", "error", "error"}));
  Sql("UPDATE " + schema_ + ".page_tb SET today = 3");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run("5", slot++));
  Drive(*reader);
  EXPECT_EQ(answers, (std::vector<std::string>{"2", "error", "2", "error", "2", "3", "3"}));
  EXPECT_FALSE(reader->Broken());
}

TEST_F(PgPipelinedReaderTest, AConnectionCutFailsEveryRunOutAndBreaksTheReader) {
  auto reader = Open({"TODAY"}, "PAGENAME");
  Outcomes outcomes;
  ASSERT_TRUE(reader->Queue({Value(std::string("default.asp"))}, outcomes.Next()));
  Drive(*reader);
  const std::string readers =
      " FROM pg_stat_activity WHERE application_name = 'kq-counter' AND datname = "
      "current_database()";
  Sql("SELECT pg_terminate_backend(pid)" + readers);
  kq::testing::Eventually(
      [&] { return kq::testing::QueryValue(database_->url(), "SELECT count(*)" + readers) == "0"; },
      std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) {
    if (!reader->Queue({Value(std::string("default.asp"))}, outcomes.Next())) break;
  }
  Drive(*reader);
  EXPECT_TRUE(reader->Broken());
  EXPECT_EQ(reader->InFlight(), 0u);
  ASSERT_GE(outcomes.seen.size(), 1u);
  for (size_t i = 1; i < outcomes.seen.size(); ++i) EXPECT_EQ(outcomes.seen[i], "error");
  EXPECT_FALSE(reader->Queue({Value(std::string("default.asp"))}, outcomes.Next()));
}

TEST_F(PgPipelinedReaderTest, RunsBeyondTheBoundAreNotTaken) {
  auto reader = Open({"TODAY"}, "PAGENAME");
  Outcomes outcomes;
  for (size_t i = 0; i < PgPipelinedReader::kMaxInFlight; ++i) {
    ASSERT_TRUE(reader->Queue({Value(std::string("default.asp"))}, outcomes.Next()));
  }
  EXPECT_FALSE(reader->Queue({Value(std::string("default.asp"))}, outcomes.Next()));
  Drive(*reader);
  EXPECT_EQ(outcomes.seen.size(), PgPipelinedReader::kMaxInFlight);
  EXPECT_TRUE(reader->Queue({Value(std::string("default.asp"))}, outcomes.Next()));
  Drive(*reader);
  EXPECT_EQ(outcomes.seen.size(), PgPipelinedReader::kMaxInFlight + 1);
}

}  // namespace
}  // namespace kq::pg
