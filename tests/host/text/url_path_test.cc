/*
 * Checks the reading of a request target: splitting it at the question mark, decoding the path
 * into segments, and looking up a query value. It also covers the names that are to be hidden and
 * the component folder's name. Paths are strict and refuse a broken escape, while a query value
 * keeps it as text.
 */
#include "host/text/url_path.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

// Brackets make the segment borders visible: "/a/b/" gives "[a][b]/", and the root, which has no
// segments, gives "/".
std::string Joined(const UrlPath& path) {
  std::string out;
  for (const std::string& s : path.segments) out += "[" + s + "]";
  if (path.directory) out += "/";
  return out;
}

TEST(UrlPath, DecodesOrRefuses) {
  struct Case {
    const char* id;
    const char* raw;
    const char* segments;  // nullptr: refused
  };
  // The dot rules apply after decoding, so p.8 is refused like p.7. An encoded slash is refused
  // because it would put a separator inside a segment. Decoding happens once: in p.24 "%25b"
  // becomes "%b" and stays so.
  const Case cases[] = {
      {"p.1", "/", "/"},
      {"p.2", "/index.html", "[index.html]"},
      {"p.3", "/a/b/", "[a][b]/"},
      {"p.4", "/a//b", "[a][b]"},
      {"p.5", "/%E4%BB%8A.html", "[\xe4\xbb\x8a.html]"},
      {"p.6", "/a%20b+c", "[a b+c]"},
      {"p.7", "/a/../b", nullptr},
      {"p.8", "/a/%2e%2e/b", nullptr},
      {"p.9", "/a/./b", nullptr},
      {"p.10", "/.git/config", nullptr},
      {"p.11", "/a/.htaccess", nullptr},
      {"p.12", "/a%2Fb", nullptr},
      {"p.13", "/a%2fb", nullptr},
      {"p.14", "/a%5Cb", nullptr},
      {"p.15", "/a\\b", nullptr},
      {"p.16", "/a%00.html", nullptr},
      {"p.17", "/a%0a", nullptr},
      {"p.18", "/a%", nullptr},
      {"p.19", "/a%4", nullptr},
      {"p.20", "/a%zz", nullptr},
      {"p.21", "a/b", nullptr},
      {"p.22", "", nullptr},
      {"p.23", "/%2E%2E%2Fetc", nullptr},
      {"p.24", "/a%25b", "[a%b]"},
  };
  for (const Case& c : cases) {
    auto path = ParseUrlPath(c.raw);
    EXPECT_EQ(path ? Joined(*path) : "<refused>", c.segments ? c.segments : "<refused>") << c.id;
  }
}

TEST(UrlPath, HiddenNames) {
  for (const char* name : {"derediz.mdb", "DEREDIZ.MDB", "Derediz.Mdb", "derediz.mdb-wal",
                           "derediz.mdb-SHM", "derediz.mdb-journal", "derediz.mdb.", ".env"}) {
    EXPECT_TRUE(IsHiddenName(name)) << name;
  }
  // The database name in the middle of a longer name does not hide it.
  for (const char* name : {"derediz.md", "index.html", "my.derediz.mdb.txt.html"}) {
    EXPECT_FALSE(IsHiddenName(name)) << name;
  }
  EXPECT_TRUE(IsComponentFolder("kq_counter"));
  EXPECT_FALSE(IsComponentFolder("KQ_Counter2"));
}

TEST(UrlPath, TargetAndQuery) {
  Target t = SplitTarget("/a/KQ_Counter/Default?WCI=VIEW&x=1");
  EXPECT_EQ(t.path, "/a/KQ_Counter/Default");
  EXPECT_EQ(t.query, "WCI=VIEW&x=1");
  EXPECT_EQ(SplitTarget("/x").query, "");
  struct Case {
    const char* id;
    const char* query;
    const char* value;  // nullptr: absent
  };
  // The parameter's name is matched in any case but as a whole, and the first match wins. A plus
  // sign means a blank here, unlike in a path.
  const Case cases[] = {
      {"q.1", "WCI=VIEW", "VIEW"},
      {"q.2", "x=1&wci=DB_ADD", "DB_ADD"},
      {"q.3", "WCI=V%49EW", "VIEW"},
      {"q.4", "WCI=", ""},
      {"q.5", "WCI", ""},
      {"q.6", "WCIX=1", nullptr},
      {"q.7", "", nullptr},
      {"q.8", "WCI=a+b", "a b"},
      {"q.9", "WCI=%zz", "%zz"},
      {"q.10", "WCI=VIEW&WCI=DB_ADD", "VIEW"},
  };
  for (const Case& c : cases) {
    auto value = QueryValue(c.query, "WCI");
    // An empty value (q.4, q.5) is present and differs from an absent one.
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value()) << c.id;
    } else {
      EXPECT_EQ(value.value_or("<absent>"), c.value) << c.id;
    }
  }
}

}  // namespace
}  // namespace kq
