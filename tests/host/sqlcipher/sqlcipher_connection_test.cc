// The units of one write transaction on a database file: each unit's work
// stays or goes on its own, whichever units around it were rolled back, and
// what the kept units wrote is what they saw, row ids included.
#include "host/sqlcipher/sqlcipher_connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/ado/ado_fixture.h"
#include "host/core/iso_text.h"
#include "host/sqlcipher/sqlcipher_engine.h"

namespace kq::sqlcipher {
namespace {

using ado::AccessMode;
using ado::EngineConnection;

std::string Text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kText:
      return v.AsText();
    case Value::Kind::kTime:
      return IsoTime(v.AsTime());
    case Value::Kind::kDate:
      return IsoDate(v.AsDate());
    default:
      return "?";
  }
}

class SqlCipherUnitsTest : public ado::testing::AdoFixture {
 protected:
  std::unique_ptr<EngineConnection> Connect() {
    return engine_->Connect(file().string(), ado::testing::kPassword);
  }

  // Runs `sql` with the values bound; the rows it read, each its columns
  // joined by '|'.
  static std::vector<std::string> Run(EngineConnection& c, const std::string& sql,
                                      const std::vector<Value>& values = {}) {
    auto statement = c.Prepare(ado::EngineSql(sql));
    for (size_t i = 0; i < values.size(); ++i) statement->Bind(static_cast<int>(i) + 1, values[i]);
    std::vector<std::string> rows;
    while (statement->Step()) {
      std::string row;
      for (int i = 0; i < statement->ColumnCount(); ++i) {
        if (i > 0) row.push_back('|');
        row.append(Text(statement->Column(i)));
      }
      rows.push_back(row);
    }
    statement->Reset();
    return rows;
  }

  // A unit: counts one visit of `ip` (a visitor row and TOTAL + 1), then
  // keeps its work or rolls it back. Gives the row id of its visitor row.
  static int64_t Visit(EngineConnection& c, const std::string& ip, bool keep) {
    c.Savepoint();
    Run(c, "INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES (?1, '2026-01-01', '10:00:00')",
        {Value(ip)});
    const int64_t row = c.LastInsertRowId();
    const auto total = Run(c, "SELECT TOTAL FROM PAGE_TB");
    Run(c, "UPDATE PAGE_TB SET TOTAL = ?1", {Value(int64_t{std::stoll(total.at(0)) + 1})});
    if (keep) {
      c.ReleaseSavepoint();
    } else {
      EXPECT_TRUE(c.RollbackToSavepoint());
    }
    return row;
  }

  // Today's visitors and TOTAL as a fresh connection reads them.
  std::vector<std::string> Committed() {
    auto c = Connect();
    c->Begin(AccessMode::kRead);
    auto rows = Run(*c, "SELECT rowid, IP FROM TEMP_TB WHERE VDATE = '2026-01-01' ORDER BY rowid");
    rows.push_back("TOTAL " + Run(*c, "SELECT TOTAL FROM PAGE_TB").at(0));
    c->Rollback();
    return rows;
  }
};

TEST_F(SqlCipherUnitsTest, EachUnitKeepsOrLosesOnlyItsOwnWork) {
  const int64_t total_before = [&] {
    auto c = Connect();
    return std::stoll(Run(*c, "SELECT TOTAL FROM PAGE_TB").at(0));
  }();
  struct Case {
    const char* name;
    std::string keeps;  // one unit each: 'k' kept, 'r' rolled back
  };
  const Case cases[] = {
      {"the first rolled back", "rkk"},     {"one in the middle", "krk"}, {"the last", "kkr"},
      {"two in a row, then more", "krrkk"}, {"every one", "rrr"},
  };
  int64_t kept_so_far = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::string> before = Committed();
    auto c = Connect();
    c->Begin(AccessMode::kWrite);
    std::vector<std::string> expected(before.begin(), before.end() - 1);
    int64_t previous_row = -1;
    for (size_t i = 0; i < test.keeps.size(); ++i) {
      const std::string ip = std::string(test.name).append(" ").append(std::to_string(i));
      const bool keep = test.keeps[i] == 'k';
      const int64_t row = Visit(*c, ip, keep);
      if (keep) {
        // A kept unit's row keeps the id it was given.
        EXPECT_GT(row, previous_row);
        previous_row = row;
        expected.push_back(std::to_string(row) + "|" + ip);
        ++kept_so_far;
      }
      // Every unit sees exactly the kept work before it.
      EXPECT_EQ(Run(*c, "SELECT TOTAL FROM PAGE_TB").at(0),
                std::to_string(total_before + kept_so_far));
    }
    c->Commit();
    expected.push_back("TOTAL " + std::to_string(total_before + kept_so_far));
    EXPECT_EQ(Committed(), expected);
  }
}

// A kept unit's write that names a row by the id an earlier unit's insert
// gave it still finds that row once a later unit rolled back.
TEST_F(SqlCipherUnitsTest, RowIdsGivenEarlierStayTheSameAcrossARollback) {
  auto c = Connect();
  c->Begin(AccessMode::kWrite);
  const int64_t row = Visit(*c, "10.1.1.1", true);
  c->Savepoint();
  Run(*c, "UPDATE TEMP_TB SET VTIME = '11:11:11' WHERE rowid = ?1", {Value(row)});
  c->ReleaseSavepoint();
  Visit(*c, "10.1.1.2", false);
  c->Savepoint();
  Run(*c, "DELETE FROM TEMP_TB WHERE IP = '10.1.1.3'");  // changes nothing: made again alike
  c->ReleaseSavepoint();
  Visit(*c, "10.1.1.4", false);
  c->Commit();

  auto r = Connect();
  EXPECT_EQ(Run(*r, "SELECT IP, VTIME FROM TEMP_TB WHERE rowid = ?1", {Value(row)}),
            std::vector<std::string>{"10.1.1.1|11:11:11"});
  EXPECT_EQ(Run(*r, "SELECT count(*) FROM TEMP_TB WHERE IP IN ('10.1.1.2', '10.1.1.4')"),
            std::vector<std::string>{"0"});
}

// A unit that writes more than the log holds: the units after it still
// keep or lose only their own work.
TEST_F(SqlCipherUnitsTest, UnitsAfterALongOneStayTheirOwn) {
  auto c = Connect();
  c->Begin(AccessMode::kWrite);
  c->Savepoint();
  for (size_t i = 0; i < WriteLog::kMaxWrites + 10; ++i) {
    Run(*c, "INSERT INTO TEMP_TB (IP, VDATE, VTIME) VALUES ('10.3.0.0', '2026-01-02', '09:00:00')");
  }
  c->ReleaseSavepoint();
  Visit(*c, "10.2.0.1", false);
  const int64_t row = Visit(*c, "10.2.0.2", true);
  Visit(*c, "10.2.0.3", false);
  c->Commit();

  auto r = Connect();
  EXPECT_EQ(Run(*r, "SELECT count(*) FROM TEMP_TB WHERE VDATE = '2026-01-02'"),
            std::vector<std::string>{std::to_string(WriteLog::kMaxWrites + 10)});
  EXPECT_EQ(Run(*r, "SELECT rowid FROM TEMP_TB WHERE IP LIKE '10.2.0._'"),
            std::vector<std::string>{std::to_string(row)});
}

}  // namespace
}  // namespace kq::sqlcipher
