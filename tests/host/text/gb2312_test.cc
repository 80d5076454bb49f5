#include "host/text/gb2312.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "host/core/error.h"

namespace kq {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    out += kHex[u >> 4];
    out += kHex[u & 0xF];
  }
  return out;
}

TEST(Gb2312, EncodesByTable) {
  struct Case {
    const char* id;
    const char* utf8;
    const char* hex;
  };
  const Case cases[] = {
      {"g.1", "", ""},
      {"g.2", "abc <a href=x>?", "616263203c6120687265663d783e3f"},
      {"g.3", "今日访问人数: ", "bdf1c8d5b7c3cecac8cbcafd3a20"},
      {"g.4", "总访问人次", "d7dcb7c3cecac8cbb4ce"},
      {"g.5", "：", "a3ba"},      // full-width colon
      {"g.6", "　", "a1a1"},      // ideographic space
      {"g.7", "é", "a8a6"},       // pinyin letter, in GB2312
      {"g.8", "·—", "a1a4a1aa"},  // as code page 936 reads A1A4, A1AA
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(EncodeGb2312(c.utf8)), c.hex) << c.id;
  }
  EXPECT_EQ(Hex(EncodeGb2312(std::string_view("a\0b", 3))), "610062");
}

// A text that cannot be sent is a fault of the host's: Error(kHost), naming
// the first character (or byte) that fails, and nothing appended.
TEST(Gb2312, RefusesWhatItCannotEncode) {
  struct Case {
    const char* id;
    const char* utf8;
    const char* message;
  };
  const Case cases[] = {
      {"e.1", "ab€", "U+20AC at offset 2 has no GB2312 code"},
      {"e.2", "們", "U+5011 at offset 0 has no GB2312 code"},  // traditional form: GBK only
      {"e.3", "😀", "U+1F600 at offset 0 has no GB2312 code"},  // outside the BMP
      {"e.4", "ß", "U+00DF at offset 0 has no GB2312 code"},
      {"e.5", "\xee\x80\x80", "U+E000 at offset 0 has no GB2312 code"},  // private use
      {"e.6", "a\xff", "byte 0xFF at offset 1 is not valid UTF-8"},
      {"e.7", "\xe4\xbb", "byte 0xE4 at offset 0 is not valid UTF-8"},  // truncated
      {"e.8",
       "\xe4\xbb"
       "a",
       "byte 0xE4 at offset 0 is not valid UTF-8"},
      {"e.9", "\xc0\xaf", "byte 0xC0 at offset 0 is not valid UTF-8"},       // overlong
      {"e.10", "\xed\xa0\x80", "byte 0xED at offset 0 is not valid UTF-8"},  // surrogate
      {"e.11", "\x80", "byte 0x80 at offset 0 is not valid UTF-8"},          // lone continuation
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    try {
      AppendGb2312(c.utf8, out);
      ADD_FAILURE() << c.id << " encoded as " << Hex(out);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kHost) << c.id;
      EXPECT_EQ(e.source(), "Response.Write") << c.id;
      EXPECT_STREQ(e.what(), c.message) << c.id;
    }
    EXPECT_EQ(out, "kept") << c.id;
  }
}

// Every code glibc's GB2312 decoder knows comes back as the same two bytes.
TEST(Gb2312, EveryGb2312CodeRoundTrips) {
  iconv_t cd = iconv_open("UTF-8", "GB2312");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int checked = 0;
  for (unsigned row = 0xA1; row <= 0xF7; ++row) {
    for (unsigned cell = 0xA1; cell <= 0xFE; ++cell) {
      char in[2] = {static_cast<char>(row), static_cast<char>(cell)};
      char out[8];
      char* in_ptr = in;
      size_t in_left = 2;
      char* out_ptr = out;
      size_t out_left = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) continue;
      std::string utf8(out, sizeof out - out_left);
      ASSERT_EQ(EncodeGb2312(utf8), std::string(in, 2)) << std::hex << row << cell;
      ++checked;
    }
  }
  iconv_close(cd);
  EXPECT_GT(checked, 7400);  // GB2312 holds 7445 characters
}

}  // namespace
}  // namespace kq
