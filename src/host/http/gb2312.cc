// GB2312 encoding by table lookup; see gb2312.h.
//
// The table maps every BMP code point to its two-byte code (0: none). It is
// built once by asking glibc's iconv for the Unicode character of each code
// of the 94 x 94 grid (first and second byte 0xA1-0xFE).
#include "host/http/gb2312.h"

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/error.h"

namespace kq::http {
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

// Decodes one UTF-8 character at text[pos]; returns its code point and moves
// pos past it, or returns -1 and moves pos past the invalid bytes.
int32_t DecodeUtf8(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  int extra;
  uint32_t cp;
  uint32_t min;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return -1;
  }
  ++pos;
  for (int i = 0; i < extra; ++i) {
    if (pos >= text.size() || (byte(pos) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (byte(pos) & 0x3F);
    ++pos;
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return static_cast<int32_t>(cp);
}

// The error for the character (or the invalid bytes) at utf8[at].
Error Unencodable(std::string_view utf8, size_t at, int32_t cp) {
  char text[96];
  if (cp < 0) {
    std::snprintf(text, sizeof text, "byte 0x%02X at offset %zu is not valid UTF-8",
                  static_cast<unsigned>(static_cast<unsigned char>(utf8[at])), at);
  } else {
    std::snprintf(text, sizeof text, "U+%04X at offset %zu has no GB2312 code",
                  static_cast<unsigned>(cp), at);
  }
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

}  // namespace kq::http
