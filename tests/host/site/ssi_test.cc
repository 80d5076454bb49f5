/*
 * Checks how FindIncludes picks include directives out of page text: one test compares the virtual
 * paths it gives, in page order, the other uses the begin and end offsets to cut a directive out.
 */
#include "host/site/ssi.h"

#include <gtest/gtest.h>

namespace kq::web {
namespace {

TEST(Ssi, FindsWellFormedIncludes) {
  struct Case {
    const char* id;
    const char* page;
    const char* found;  // the virtual paths, joined with "|"
  };
  const Case cases[] = {
      {"s.1", "<p><!--#include virtual=\"KQ_Counter/Default\" --></p>", "KQ_Counter/Default"},
      {"s.2", "<!--#include virtual=\"a\"--><!--#include  virtual = \"b\"   -->", "a|b"},
      {"s.3", "<!--#include\nvirtual=\"x\"\n-->", "x"},
      {"s.4", "<!--#includevirtual=\"x\" -->", ""},
      {"s.5", "<!--#include file=\"x\" -->", ""},
      {"s.6", "<!--#include virtual='x' -->", ""},
      {"s.7", "<!--#include virtual=\"x\" ", ""},
      {"s.8", "<!--#include virtual=\"x", ""},
      {"s.9", "<!-- plain comment -->", ""},
      {"s.10", "<!--#include virtual=\"x\" junk --><!--#include virtual=\"y\" -->", "y"},
  };
  for (const Case& c : cases) {
    // Paths are joined, so a missed, extra or misordered directive shows up in one comparison; an
    // empty string means none was found.
    std::string found;
    for (const IncludeDirective& d : FindIncludes(c.page)) {
      if (!found.empty()) found += "|";
      found += d.virtual_path;
    }
    EXPECT_EQ(found, c.found) << c.id;
  }
}

TEST(Ssi, SpansCoverTheWholeDirective) {
  std::string page = "ab<!--#include virtual=\"KQ_Counter/Default\" -->cd";
  auto found = FindIncludes(page);
  ASSERT_EQ(found.size(), 1u);
  // The offsets are half open: end is one past "-->", so the text on both sides survives intact.
  EXPECT_EQ(page.substr(0, found[0].begin) + "X" + page.substr(found[0].end), "abXcd");
}

}  // namespace
}  // namespace kq::web
