// The read cache of a PostgreSQL writer: what the writer's own statements
// do to the pages it keeps. The pages here are built by hand, as the server would answer.
#include "host/pg/pg_read_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/core/ascii.h"
#include "host/pg/pg_engine.h"

namespace kq::pg {
namespace {

using Kind = ado::EngineQuery::Kind;

ado::EngineQuery Query(Kind kind, std::string table, std::vector<std::string> columns,
                       std::optional<std::string> where = std::nullopt,
                       ado::CompareOp op = ado::CompareOp::kEq) {
  ado::EngineQuery q;
  q.kind = kind;
  q.table = std::move(table);
  q.columns = std::move(columns);
  q.where_column = std::move(where);
  q.where_op = op;
  return q;
}

// A first page as the server answers "SELECT kq_rowid, pagename, total,
// datetemp FROM page_tb WHERE pagename = $1 ...", one row per row id.
struct Rows {
  std::vector<std::vector<const char*>> rows;  // kq_rowid, pagename, total, datetemp
};
PGresult* PageOf(const Rows& rows) {
  PGresult* r = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  PGresAttDesc attrs[4] = {};
  const char* names[4] = {"kq_rowid", "pagename", "total", "datetemp"};
  const Oid types[4] = {20, 25, 20, 1082};
  for (int i = 0; i < 4; ++i) {
    attrs[i].name = const_cast<char*>(names[i]);
    attrs[i].typid = types[i];
    attrs[i].typlen = -1;
    attrs[i].atttypmod = -1;
  }
  EXPECT_EQ(PQsetResultAttrs(r, 4, attrs), 1);
  for (size_t row = 0; row < rows.rows.size(); ++row) {
    for (int field = 0; field < 4; ++field) {
      const char* v = rows.rows[row][static_cast<size_t>(field)];
      EXPECT_EQ(PQsetvalue(r, static_cast<int>(row), field, const_cast<char*>(v),
                           v ? static_cast<int>(std::strlen(v)) : -1),
                1);
    }
  }
  return r;
}

class ReadCacheTest : public ::testing::Test {
 protected:
  const std::string sql_ =
      "SELECT kq_rowid, \"pagename\", \"total\", \"datetemp\" FROM \"page_tb\" WHERE "
      "\"pagename\" = $1 AND kq_rowid > $2 ORDER BY kq_rowid LIMIT $3";
  const Params params_{"default.asp", "-9223372036854775808", "8"};
  const ado::EngineQuery shape_ =
      Query(Kind::kSelect, "page_tb", {"pagename", "total", "datetemp"}, "pagename");

  void KeepPage(const Rows& rows, int page_size = 8) {
    PGresult* page = PageOf(rows);
    cache_.Keep(shape_, sql_, params_, page, page_size);
    PQclear(page);
  }
  // The kept page's rows as texts ("-" for NULL), or "none".
  std::string Kept() const {
    PGresult* r = cache_.Find(sql_, params_);
    if (r == nullptr) return "none";
    std::string out;
    for (int row = 0; row < PQntuples(r); ++row) {
      for (int field = 0; field < PQnfields(r); ++field) {
        out += PQgetisnull(r, row, field) ? "-" : PQgetvalue(r, row, field);
        out += field + 1 < PQnfields(r) ? "," : ";";
      }
    }
    PQclear(r);
    return out;
  }
  void Update(std::vector<std::string> columns, Params values, const char* table = "page_tb") {
    cache_.Apply(Query(Kind::kUpdate, table, std::move(columns)), values);
  }

  ReadCache cache_;
};

TEST_F(ReadCacheTest, AnUpdateOfARowKeptChangesItWhereTheServerWouldAnswerTheSame) {
  KeepPage({{{"1", "default.asp", "41", "2026-12-24"}, {"7", "DEFAULT.ASP", "3", nullptr}}});
  EXPECT_EQ(Kept(), "1,default.asp,41,2026-12-24;7,DEFAULT.ASP,3,-;");
  EXPECT_EQ(cache_.Find(sql_, {"other.asp", "-9223372036854775808", "8"}), nullptr);

  Update({"TOTAL", "DATETEMP"}, {"42", "2026-12-25", "1"});
  Update({"total"}, {std::nullopt, "7"});
  Update({"total"}, {"99", "12"});           // a row the page does not hold
  Update({"total"}, {"5", "1"}, "temp_tb");  // another table
  EXPECT_EQ(Kept(), "1,default.asp,42,2026-12-25;7,DEFAULT.ASP,-,-;");

  // Values the server would store in another form, or refuse, and a change
  // of the column the page is chosen by: the page goes.
  struct Case {
    const char* what;
    std::vector<std::string> columns;
    Params values;
  };
  const std::vector<Case> dropping = {
      {"a fraction in a whole-number column", {"total"}, {"1.5", "1"}},
      {"leading zeros", {"total"}, {"042", "1"}},
      {"a blank", {"total"}, {" 42", "1"}},
      {"a date not in ISO form", {"datetemp"}, {"12/25/2026", "1"}},
      {"the column the page is chosen by", {"PageName"}, {"default.asp", "1"}},
      {"no row id", {"total"}, {"1", std::nullopt}},
  };
  for (const Case& c : dropping) {
    SCOPED_TRACE(c.what);
    KeepPage({{{"1", "default.asp", "41", "2026-12-24"}}});
    ASSERT_NE(Kept(), "none");
    Update(c.columns, c.values);
    EXPECT_EQ(Kept(), "none");
  }
}

TEST_F(ReadCacheTest, AnInsertKeepsAFullFirstPageAndOneItsRowCannotJoin) {
  // Rows inserted later have higher row ids: a full first page stays the
  // first page; one that was not full may gain the new row.
  KeepPage({{{"1", "default.asp", "1", nullptr}}}, 1);
  cache_.Apply(Query(Kind::kInsert, "page_tb", {"pagename"}), {"default.asp"});
  EXPECT_NE(Kept(), "none");
  // The page of "pagename = 'default.asp'", not full, and a new row: kept
  // only when the row's pagename is surely another text, ignoring case, as
  // the column's collation compares.
  struct Case {
    const char* what;
    std::vector<std::string> columns;
    Params values;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"another text", {"total", "PageName"}, {"1", "other.asp"}, true},
      {"the same text", {"pagename"}, {"default.asp"}, false},
      {"the same text in capitals", {"pagename"}, {"Default.ASP"}, false},
      {"a text with a control character", {"pagename"}, {std::string("default.asp\x01")}, false},
      {"a text beyond ASCII",
       {"pagename"},
       {"de\xcc\x81"
        "fault.asp"},
       false},
      {"no text (NULL)", {"pagename"}, {std::nullopt}, false},
      {"the column's default", {"total"}, {"1"}, false},
      {"no column at all", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeepPage({{{"1", "default.asp", "1", nullptr}}}, 8);
    cache_.Apply(Query(Kind::kInsert, "PAGE_TB", c.columns), c.values);
    EXPECT_EQ(Kept() != "none", c.kept);
  }
  // Of a page chosen by a column that is not text, nothing is assumed.
  const std::string by_total =
      "SELECT kq_rowid, \"pagename\", \"total\", \"datetemp\" FROM \"page_tb\" WHERE "
      "\"total\" = $1 AND kq_rowid > $2 ORDER BY kq_rowid LIMIT $3";
  const Params one{"1", "-9223372036854775808", "8"};
  PGresult* page = PageOf({{{"1", "default.asp", "1", nullptr}}});
  cache_.Keep(Query(Kind::kSelect, "page_tb", {"pagename", "total", "datetemp"}, "total"), by_total,
              one, page, 8);
  PQclear(page);
  cache_.Apply(Query(Kind::kInsert, "page_tb", {"total"}), {"2"});
  EXPECT_FALSE(cache_.IsKept(by_total, one));
}

TEST_F(ReadCacheTest, APageReadAheadIsNotReadAgainInTheNextTransaction) {
  KeepPage({{{"1", "default.asp", "1", nullptr}}});
  const Params other{"other.asp", "-9223372036854775808", "8"};
  PGresult* page = PageOf({});
  cache_.Keep(shape_, sql_, other, page, 8, /*ahead=*/true);
  PQclear(page);
  ASSERT_TRUE(cache_.IsKept(sql_, other));
  EXPECT_TRUE(cache_.Repeated().empty());  // neither was found yet
  PQclear(cache_.Find(sql_, other));
  EXPECT_NE(Kept(), "none");
  const std::vector<ReadCache::Read> repeated = cache_.Repeated();
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated.front().params, params_);
}

TEST_F(ReadCacheTest, ADeleteOrAStatementOfUnknownShapeDropsThePages) {
  KeepPage({{{"1", "default.asp", "1", nullptr}}});
  cache_.Apply(Query(Kind::kDelete, "temp_tb", {}), {});
  cache_.Apply(Query(Kind::kCount, "page_tb", {}), {});
  cache_.Apply(Query(Kind::kSelect, "page_tb", {"total"}), {});
  EXPECT_NE(Kept(), "none");
  cache_.Apply(Query(Kind::kDelete, "page_tb", {}, "pagename"), {"x"});
  EXPECT_EQ(Kept(), "none");
  KeepPage({{{"1", "default.asp", "1", nullptr}}});
  cache_.Apply(std::nullopt, {});
  EXPECT_EQ(Kept(), "none");
}

}  // namespace
}  // namespace kq::pg
