/*
 * Checks the three steps between a page and its output bytes: finding the charset label the page
 * declares, mapping a label to a supported Charset, and appending UTF-8 text in that charset. The
 * label finder does not judge what it finds, so an unknown label is turned down only by
 * ParseCharset.
 */
#include "host/text/charset.h"

#include <gtest/gtest.h>

#include "host/core/error.h"

namespace kq {
namespace {

TEST(CharsetTest, FindsTheLabelAPageDeclaresAsABrowsersPrescanDoes) {
  struct Case {
    const char* id;
    std::string page;
    std::optional<std::string> label;
  };
  // Blanks fill the searched part completely, so the tag in c.13 starts at offset 1024.
  const std::string padding(1024, ' ');
  const Case cases[] = {
      {"c.1", "<meta charset=\"utf-8\">", "utf-8"},
      {"c.2", "<HTML><HEAD><META CHARSET='UTF-8'>", "utf-8"},
      {"c.3", "<meta charset=utf-8/>", "utf-8/"},  // unquoted: up to a blank or '>'
      {"c.4", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">", "gb2312"},
      {"c.5", "<meta content='text/html;charset = \"GBK\"' http-equiv='content-type'>", "gbk"},
      {"c.6", "<meta name=x content=\"text/html; charset=utf-8\">", std::nullopt},  // no pragma
      {"c.7", "<meta http-equiv=refresh content=\"0; charset=utf-8\">", std::nullopt},
      {"c.8", "<meta charset=gbk charset=utf-8><meta charset=utf-8>", "gbk"},  // the first
      {"c.9", "<!-- <meta charset=utf-8> --><meta charset=gbk>", "gbk"},
      {"c.10", "<div title='<meta charset=utf-8>'><meta charset=gbk>", "gbk"},
      {"c.11", "<metal charset=utf-8><meta/charset=gbk>", "gbk"},
      {"c.12", "<p>no tag</p>", std::nullopt},
      {"c.13", padding + "<meta charset=utf-8>", std::nullopt},  // past the first 1024 bytes
      {"c.14", "<meta charset=\"utf-8", std::nullopt},           // unended
      {"c.15", "<!-- unended <meta charset=utf-8>", std::nullopt},
      {"c.16", "<?xml version='1.0'?><!DOCTYPE html><meta charset=utf-8>", "utf-8"},
  };
  // Labels come back in lower case but otherwise raw: the "utf-8/" of c.3 is a label here and is
  // refused by ParseCharset below.
  for (const Case& c : cases) EXPECT_EQ(DeclaredCharset(c.page), c.label) << c.id;
}

TEST(CharsetTest, KnowsTheGbkAndUtf8LabelsOnly) {
  // Letter case and surrounding blanks do not matter, and the GBK names share one value with
  // gb2312.
  for (const char* label : {"gb2312", "GBK", " x-gbk ", "cp936", "EUC-CN", "chinese"})
    EXPECT_EQ(ParseCharset(label), Charset::kGb2312) << label;
  for (const char* label : {"utf-8", "UTF8", "unicode-1-1-utf-8"})
    EXPECT_EQ(ParseCharset(label), Charset::kUtf8) << label;
  for (const char* label : {"", "latin1", "gb18030", "utf-16", "utf-8/", "big5"})
    EXPECT_EQ(ParseCharset(label), std::nullopt) << label;
}

TEST(CharsetTest, EncodesOrRefusesWithTheOutputLeftAsItWas) {
  std::string out = "x";
  AppendEncoded(Charset::kUtf8, "今日 \xf0\x9f\x98\x80", out);
  EXPECT_EQ(out, "x今日 \xf0\x9f\x98\x80");
  AppendEncoded(Charset::kGb2312, "今", out);
  // Only the end is compared, as the UTF-8 text appended before is still in front.
  EXPECT_TRUE(out.ends_with("\xbd\xf1"));
  // Taken after the successful appends and compared once after all the failing ones, so bytes left
  // behind by any of them would show. "a\x80" has a good character before the bad byte, which
  // catches an encoder that writes as it goes.
  const std::string kept = out;
  // Invalid UTF-8 (a stray continuation, an overlong form, a surrogate, a
  // cut-off character) and a character GB2312 lacks.
  for (const char* bad : {"a\x80", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xbb"}) {
    EXPECT_THROW(AppendEncoded(Charset::kUtf8, bad, out), Error) << bad;
  }
  EXPECT_THROW(AppendEncoded(Charset::kGb2312, "\xf0\x9f\x98\x80", out), Error);
  EXPECT_EQ(out, kept);
}

}  // namespace
}  // namespace kq
