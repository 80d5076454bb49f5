// The connection text parser: the counter's own text, the ODBC forms it must
// read, and the malformed texts, whose messages never show a value.
#include "host/pool/connection_text.h"

#include <gtest/gtest.h>

#include "host/core/error.h"
#include "host/pool/connection_pool.h"

namespace kq::ado {
namespace {

TEST(ConnectionTextTest, ReadsKeysValuesAndBraces) {
  struct Case {
    const char* id;
    std::string text;
    std::string database, password;
  };
  // Case 1 turns the backslash of the path into a slash. Case 2 ignores the case of keys and
  // driver and trims blanks around keys and values, but keeps the one inside "x y". Case 3 passes
  // over the empty part and UID; within braces a semicolon is text and a doubled closing brace
  // stands for one, so {p;w}}d} reads as p;w}d. In case 4 the first PWD wins. In case 5 only the
  // first equals sign splits, and an empty PWD is accepted.
  const Case cases[] = {
      {"1", "Driver={Microsoft Access Driver (*.mdb)}; DBQ=/srv/www\\derediz.mdb;PWD=abcdefgh;",
       "/srv/www/derediz.mdb", "abcdefgh"},
      {"2", " driver = {microsoft access driver (*.MDB)} ;dbq= C:\\site\\a.mdb ; pwd = x y ",
       "C:/site/a.mdb", "x y"},
      {"3", "DRIVER={Microsoft Access Driver (*.mdb)};;UID=admin;DBQ=/a;PWD={p;w}}d};", "/a",
       "p;w}d"},
      {"4", "Driver={Microsoft Access Driver (*.mdb)};DBQ=/a;PWD=first;PWD=second", "/a", "first"},
      {"5", "Driver={Microsoft Access Driver (*.mdb)};DBQ=/a=b;PWD=", "/a=b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ConnectionText t = ParseConnectionText(c.text);
    EXPECT_TRUE(IsAccessDriver(t.driver));
    EXPECT_EQ(t.database, c.database);
    EXPECT_EQ(t.password, c.password);
  }
  EXPECT_FALSE(IsAccessDriver("SQL Server"));
}

TEST(ConnectionTextTest, RefusesMalformedTextsWithoutShowingValues) {
  const std::string secret = "sEcReTpW";
  // In order: no driver, no DBQ, no PWD at all, an empty DBQ, a brace never closed, text after the
  // closing brace, a part without an equals sign, and an empty key.
  const std::string cases[] = {
      "DBQ=/a;PWD=" + secret,
      "Driver={Microsoft Access Driver (*.mdb)};PWD=" + secret,
      "Driver={Microsoft Access Driver (*.mdb)};DBQ=/a",
      "Driver={Microsoft Access Driver (*.mdb)};DBQ=;PWD=" + secret,
      "Driver={Microsoft Access Driver (*.mdb)};DBQ=/a;PWD={" + secret,
      "Driver={Microsoft Access Driver (*.mdb)};DBQ=/a;PWD={" + secret + "}x",
      "Driver={Microsoft Access Driver (*.mdb)};DBQ=/a;" + secret + ";PWD=" + secret,
      "Driver={Microsoft Access Driver (*.mdb)};DBQ=/a;=" + secret,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    try {
      ParseConnectionText(text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kConfig);
      // The secret also stands where a key belongs, so a message that quoted the part it could not
      // read would fail here too.
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
    }
  }
}

// The pool reads a text once and hands out that reading while it keeps it,
// however many other texts came and went; a malformed text fails every time.
TEST(ConnectionTextTest, APoolKeepsTheTextsItRead) {
  ConnectionPool pool(RegionalSettings::Create(), nullptr);
  auto text = [](size_t i) {
    return "Driver={Microsoft Access Driver (*.mdb)}; DBQ=/srv\\" + std::to_string(i) +
           ".mdb;PWD=p" + std::to_string(i) + ";";
  };
  const auto first = pool.ReadText(text(0));
  EXPECT_EQ(pool.ReadText(text(0)), first);
  // Cycles through one text more than kMaxTexts, so the contents must be right whether a reading
  // was kept or made anew.
  for (size_t i = 0; i < 3 * ConnectionPool::kMaxTexts; ++i) {
    const auto read = pool.ReadText(text(i % (ConnectionPool::kMaxTexts + 1)));
    EXPECT_EQ(read->parsed.database,
              "/srv/" + std::to_string(i % (ConnectionPool::kMaxTexts + 1)) + ".mdb");
    EXPECT_EQ(read->text, text(i % (ConnectionPool::kMaxTexts + 1)));
  }
  // The second round shows that a failed reading is not kept and handed out as a good one.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(pool.ReadText("Driver={Microsoft Access Driver (*.mdb)};DBQ=/a"), Error);
  }
}

}  // namespace
}  // namespace kq::ado
