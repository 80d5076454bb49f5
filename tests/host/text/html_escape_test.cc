/*
 * Checks that HTML escaping replaces the five special characters and leaves other text, including
 * non-ASCII, as it is.
 */
#include "host/text/html_escape.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(HtmlEscape, EscapesTheFiveCharactersOnly) {
  struct Case {
    const char* id;
    const char* in;
    const char* out;
  };
  // In h.5 the ampersand of an existing entity is escaped again.
  const Case cases[] = {
      {"h.1", "", ""},
      {"h.2", "plain text 123", "plain text 123"},
      {"h.3", "<a href='x'>&\"</a>", "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;"},
      {"h.4", "a/b http://x/y", "a/b http://x/y"},
      {"h.5", "&amp;", "&amp;amp;"},
      {"h.6", "今日", "今日"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeHtml(c.in), c.out) << c.id;
}

}  // namespace
}  // namespace kq
