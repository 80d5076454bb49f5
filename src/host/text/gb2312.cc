// GB2312 encoding by table lookup; see gb2312.h.
//
// The table maps every BMP code point to its two-byte code (0: none). It is
// built once by asking glibc's iconv for the Unicode character of each code
// of the 94 x 94 grid (first and second byte 0xA1-0xFE).
#include "host/text/gb2312.h"

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/core/error.h"
#include "host/text/utf8.h"

namespace kq {
namespace {

using Table = std::vector<uint16_t>;  // index: code point 0..0xFFFF

// Adds the Unicode character iconv's `charset` gives for each code of the
// 94 x 94 grid, where the table has none yet. Private-use characters (the
// user-defined areas of code page 936) are left out.
void AddGrid(Table& table, const char* charset) {
  iconv_t cd = iconv_open("UTF-32LE", charset);
  // iconv_open's failure value is (iconv_t)-1.
  if (cd == reinterpret_cast<iconv_t>(-1)) return;  // NOLINT(performance-no-int-to-ptr)
  for (unsigned row = 0xA1; row <= 0xFE; ++row) {
    for (unsigned cell = 0xA1; cell <= 0xFE; ++cell) {
      char in[2] = {static_cast<char>(row), static_cast<char>(cell)};
      unsigned char out[8] = {};
      char* in_ptr = in;
      size_t in_left = sizeof in;
      char* out_ptr = reinterpret_cast<char*>(out);
      size_t out_left = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1)) continue;
      if (out_left != sizeof out - 4) continue;  // exactly one character
      uint32_t cp = uint32_t{out[0]} | uint32_t{out[1]} << 8 | uint32_t{out[2]} << 16 |
                    uint32_t{out[3]} << 24;
      if (cp < 0x80 || cp > 0xFFFF || (cp >= 0xE000 && cp <= 0xF8FF) || table[cp] != 0) continue;
      table[cp] = static_cast<uint16_t>(row << 8 | cell);
    }
  }
  iconv_close(cd);
}

// Code page 936's reading of the grid first: it is what browsers decode
// (A1A4 is U+00B7, A1AA U+2014); then glibc's strict GB2312 reading, whose few
// differing characters (U+30FB, U+2015) map to the same codes.
Table BuildTable() {
  Table table(0x10000, 0);
  AddGrid(table, "GBK");
  AddGrid(table, "GB2312");
  return table;
}

const Table& Gb2312Table() {
  static const Table table = BuildTable();
  return table;
}

// The error for the character (or the invalid bytes) at utf8[at].
Error Unencodable(std::string_view utf8, size_t at, int32_t cp) {
  if (cp < 0) return InvalidUtf8(utf8, at);
  char text[96];
  std::snprintf(text, sizeof text, "U+%04X at offset %zu has no GB2312 code",
                static_cast<unsigned>(cp), at);
  return Error(ErrorCode::kHost, "Response.Write", text);
}

}  // namespace

void AppendGb2312(std::string_view utf8, std::string& out) {
  const Table& table = Gb2312Table();
  const size_t kept = out.size();
  out.reserve(kept + utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    // ASCII stands as it is: a run of it is copied at once.
    size_t ascii_end = pos;
    while (ascii_end < utf8.size() && static_cast<unsigned char>(utf8[ascii_end]) < 0x80) {
      ++ascii_end;
    }
    if (ascii_end > pos) {
      out.append(utf8.data() + pos, ascii_end - pos);
      pos = ascii_end;
      continue;
    }
    const size_t at = pos;
    int32_t cp = DecodeUtf8(utf8, pos);
    if (cp >= 0 && cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp >= 0x80 && cp <= 0xFFFF && table[static_cast<size_t>(cp)] != 0) {
      uint16_t code = table[static_cast<size_t>(cp)];
      out += static_cast<char>(code >> 8);
      out += static_cast<char>(code & 0xFF);
    } else {
      out.resize(kept);
      throw Unencodable(utf8, at, cp);
    }
  }
}

std::string EncodeGb2312(std::string_view utf8) {
  std::string out;
  AppendGb2312(utf8, out);
  return out;
}

}  // namespace kq
