// The Access SQL subset parser: every text the counter writes, its variants,
// and the texts outside the subset with the position where they fail.
#include "host/sql/access_sql.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "host/core/error.h"

namespace kq::ado {
namespace {

using Kind = AccessStatement::Kind;

// One statement the parser must take, with its parsed form flattened to strings so that a failed
// comparison prints something readable.
struct Accepted {
  const char* id;
  std::string sql;
  Kind kind;
  std::string table;
  std::string columns;  // "*", "" for a count, else joined by ','
  std::string where;    // "COLUMN op value" with the value's kind, or ""
};

// Puts the kind in front of the value, so a literal read as the wrong type fails even when its
// digits agree: "int:1" is not "text:1".
std::string Describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
      return "text:" + v.AsText();
    case Value::Kind::kInt:
      return "int:" + std::to_string(v.AsInt());
    case Value::Kind::kDouble:
      // std::to_string always prints six decimals, which is why case 2.4 expects 3.500000 for 3.5.
      return "double:" + std::to_string(v.AsDouble());
    case Value::Kind::kDate:
      // Month and day are not zero padded, so #2003/1/5# becomes date:2003-1-5.
      return "date:" + std::to_string(v.AsDate().Year()) + "-" +
             std::to_string(v.AsDate().Month()) + "-" + std::to_string(v.AsDate().Day());
    default:
      return "other";
  }
}

// Each case is parsed, flattened and compared part by part; then its literal is parsed a second
// time through ParseAccessLiteral, which ties the two entry points together.
TEST(AccessSqlTest, AcceptsTheCounterTextsAndTheirVariants) {
  const RegionalSettings regional = RegionalSettings::Create();
  const Accepted cases[] = {
      {"1.1", "Select * From TEMP_TB Where VDATE = #2026/12/22#", Kind::kSelect, "TEMP_TB", "*",
       "VDATE = date:2026-12-22"},
      {"1.2", "Select Count(*) AS RECNUM From TEMP_TB", Kind::kCount, "TEMP_TB", "RECNUM", ""},
      {"1.3", "Delete From TEMP_TB Where VDATE <> #2003/1/5#", Kind::kDelete, "TEMP_TB", "",
       "VDATE <> date:2003-1-5"},
      {"1.4", "Select * From TEMP_TB", Kind::kSelect, "TEMP_TB", "*", ""},
      {"1.5", "Select * From TEMP_TB Where IP = '192.168.0.1'", Kind::kSelect, "TEMP_TB", "*",
       "IP = text:192.168.0.1"},
      {"1.6", "Select TODAY,TOTAL From PAGE_TB Where PAGENAME = 'default.asp'", Kind::kSelect,
       "PAGE_TB", "TODAY,TOTAL", "PAGENAME = text:default.asp"},
      {"1.7", "Select * From PAGE_TB Where PAGENAME = 'default.asp'", Kind::kSelect, "PAGE_TB", "*",
       "PAGENAME = text:default.asp"},
      {"1.8", "Select * From PAGE_TB", Kind::kSelect, "PAGE_TB", "*", ""},
      // Letter case, blanks, a closing ';', quotes inside text, other operators and literals.
      {"2.1", "sElEcT  *\tfrom temp_tb\r\nWHERE ip='a''b'  ;  ", Kind::kSelect, "temp_tb", "*",
       "ip = text:a'b"},
      {"2.2", "select count ( * ) from TEMP_TB", Kind::kCount, "TEMP_TB", "Expr1000", ""},
      {"2.3", "Select * From PAGE_TB Where TOTAL >= -12", Kind::kSelect, "PAGE_TB", "*",
       "TOTAL >= int:-12"},
      {"2.4", "Select * From PAGE_TB Where TOTAL<3.5", Kind::kSelect, "PAGE_TB", "*",
       "TOTAL < double:3.500000"},
      {"2.5", "Select * From PAGE_TB Where TOTAL<=1", Kind::kSelect, "PAGE_TB", "*",
       "TOTAL <= int:1"},
      {"2.6", "Select * From PAGE_TB Where TOTAL>1", Kind::kSelect, "PAGE_TB", "*",
       "TOTAL > int:1"},
      {"2.7", "Select * From TEMP_TB Where IP = ''", Kind::kSelect, "TEMP_TB", "*", "IP = text:"},
      {"2.8", "Select * From TEMP_TB Where IP = 'x;y#z--'", Kind::kSelect, "TEMP_TB", "*",
       "IP = text:x;y#z--"},
      {"2.9", "Delete From TEMP_TB", Kind::kDelete, "TEMP_TB", "", ""},
      {"2.10", "Select * From TEMP_TB Where VDATE = #2024/2/29#", Kind::kSelect, "TEMP_TB", "*",
       "VDATE = date:2024-2-29"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.id);
    const AccessStatement st = ParseAccessSql(c.sql, regional);
    EXPECT_EQ(st.kind, c.kind);
    // Names keep the letter case of the text although keywords match in any case: 2.1 gives
    // temp_tb, not TEMP_TB.
    EXPECT_EQ(st.table, c.table);
    // A count has no column list, so its alias stands in this field; without AS the parser
    // supplies Expr1000, as in 2.2. A delete leaves it empty.
    std::string columns = st.all_columns ? "*" : st.kind == Kind::kCount ? st.alias : "";
    // The names are appended to the marker above, so a "*" or count statement that also listed
    // columns would fail the comparison. Case 1.6 builds "TODAY,TOTAL" here.
    for (size_t i = 0; i < st.columns.size(); ++i) columns += (i ? "," : "") + st.columns[i];
    EXPECT_EQ(columns, c.columns);
    std::string where;
    // Without a Where clause the optional is empty and the string stays "", which is what cases
    // such as 1.4 expect.
    if (st.where) {
      where =
          st.where->column + " " + CompareOpText(st.where->op) + " " + Describe(st.where->literal);
    }
    EXPECT_EQ(where, c.where);
    // The text from the literal on reads back as the literal alone.
    if (st.where) {
      EXPECT_EQ(ParseAccessLiteral(std::string_view(c.sql).substr(st.where->literal_at), regional),
                st.where->literal);
    }
  }
}

// ParseAccessLiteral reports a refusal as an empty optional rather than by throwing. It takes
// exactly one literal from the first character on, followed at most by blanks and a single ';', so
// a second condition or a second ';' makes it refuse the whole text.
TEST(AccessSqlTest, ReadsALiteralThatEndsTheTextAndNothingElse) {
  const RegionalSettings regional = RegionalSettings::Create();
  const std::pair<std::string, std::optional<Value>> cases[] = {
      {"'a''b'", Value("a'b")},
      {"'x' ;  ", Value("x")},
      {"-12", Value(-12)},
      {"#2026/12/22#", Value(Date::FromYmd(2026, 12, 22))},
      {"", std::nullopt},
      {" 'x'", std::nullopt},  // a blank first: the cut was not at the literal
      {"=1", std::nullopt},    // "<" cut from "<=1"
      {"'x' OR '1'='1'", std::nullopt},
      {"'x';;", std::nullopt},
      {"'x", std::nullopt},
      {"12abc", std::nullopt},
      {"#2026/2/30#", std::nullopt},
      {"IP", std::nullopt},
  };
  for (const auto& [rest, literal] : cases) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(ParseAccessLiteral(rest, regional), literal);
  }
}

TEST(AccessSqlTest, KeepsNulBytesInsideTextLiterals) {
  // The length is passed because construction from a plain C string would stop at the NUL. 38
  // counts the 33 characters up to the opening quote plus the five of 'a\0b' with its quotes.
  const std::string sql = std::string("Select * From TEMP_TB Where IP = 'a\0b'", 38);
  const AccessStatement st = ParseAccessSql(sql, RegionalSettings::Create());
  // Stops the test here if there is no condition, since the next line dereferences it.
  ASSERT_TRUE(st.where);
  EXPECT_EQ(st.where->literal.AsText(), std::string("a\0b", 3));
}

// One statement the parser must refuse, and where it must say the trouble starts.
struct Rejected {
  const char* id;
  std::string sql;
  size_t position;  // 1-based character where the text leaves the subset
};

// The position names the start of the offending token, not the spot where reading stopped: the
// unclosed text in 3.9 is reported at its opening quote, 34, and the impossible date in 3.12 at
// its first '#', 37. When the text ends too early the position is one past its end, so the 13
// characters of 3.5 give 14.
TEST(AccessSqlTest, RejectsTextsOutsideTheSubsetNamingThePosition) {
  const RegionalSettings regional = RegionalSettings::Create();
  const Rejected cases[] = {
      {"3.1", "", 1},
      {"3.2", "Update TEMP_TB Set IP = 'x'", 1},
      {"3.3", "Select From TEMP_TB", 8},
      {"3.4", "Select * TEMP_TB", 10},
      {"3.5", "Select * From", 14},
      {"3.6", "Select * From TEMP_TB Where", 28},
      {"3.7", "Select * From TEMP_TB Where IP", 31},
      {"3.8", "Select * From TEMP_TB Where IP = ", 34},
      {"3.9", "Select * From TEMP_TB Where IP = 'x", 34},
      {"3.10", "Select * From TEMP_TB Where IP = '' OR '1'='1'", 37},
      {"3.11", "Select * From TEMP_TB Where IP = 'x'; Delete From TEMP_TB", 39},
      {"3.12", "Select * From TEMP_TB Where VDATE = #2026/2/30#", 37},
      {"3.13", "Select * From TEMP_TB Where VDATE = #2026-12-22#", 37},
      {"3.14", "Select * From TEMP_TB Where VDATE = #2026/12/22", 37},
      {"3.15", "Select * From TEMP_TB Where VDATE == #2026/12/22#", 36},
      {"3.16", "Select * From TEMP_TB, PAGE_TB", 22},
      {"3.17", "Select Count(IP) AS N From TEMP_TB", 14},
      {"3.18", "Select Count(*) AS From TEMP_TB", 20},
      {"3.19", "Select IP, From TEMP_TB", 12},
      {"3.20", "Select * From [TEMP_TB]", 15},
      {"3.21", "Select * From TEMP_TB Where IP = \"x\"", 34},
      {"3.22", "Select * From TEMP_TB Where TOTAL = 99999999999999999999", 37},
      {"3.23", "Select * From TEMP_TB Where TOTAL = 12abc", 37},
      {"3.24", std::string("Select * From TEMP_TB\0", 22), 22},
      {"3.25", "Select * From TEMP_TB -- comment", 23},
      {"3.26", "Select * From Select", 15},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(c.id);
    try {
      ParseAccessSql(c.sql, regional);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kSyntax);
      // The colon is part of the searched text so that the whole number has to match; without it
      // an expected 3 would also be found in "at character 34".
      EXPECT_NE(std::string(e.what()).find("at character " + std::to_string(c.position) + ":"),
                std::string::npos)
          << e.what();
    }
  }
}

// Date literals follow the pattern given to RegionalSettings, so the same digits can mean another
// day under other settings.
TEST(AccessSqlTest, ReadsDateLiteralsInTheRegionalForm) {
  const RegionalSettings day_first = RegionalSettings::Create("dd.MM.yyyy");
  const AccessStatement st =
      ParseAccessSql("Select * From TEMP_TB Where VDATE = #05.01.2003#", day_first);
  // Day and month are both 12 or less here, so a parser that swapped them would give 1 May instead
  // of failing; the comparison with 5 January catches that.
  EXPECT_EQ(st.where->literal.AsDate(), Date::FromYmd(2003, 1, 5));
  // The given pattern replaces the year-first form instead of adding to it, so a literal the
  // default settings accept is refused here.
  EXPECT_THROW(ParseAccessSql("Select * From TEMP_TB Where VDATE = #2003/1/5#", day_first), Error);
}

}  // namespace
}  // namespace kq::ado
