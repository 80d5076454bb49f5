// Fuzz target: the GB2312 encoder (gb2312.h) on any bytes.
//
// Properties: the output is never longer than the input and is well-formed
// EUC-CN (ASCII bytes, or pairs of bytes 0xA1-0xFE); for valid UTF-8 input it
// has one unit per character, each being the character itself (ASCII), its
// two bytes as glibc's iconv reads them back (GBK, or GB2312 for the few
// characters the two read differently), or '?' for a character iconv's GBK
// cannot put on the 94 x 94 grid.
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "host/http/gb2312.h"

namespace {

using kq::fuzz::Require;

// Converts with iconv; nullopt when the input is not valid in `from`.
std::optional<std::string> Convert(const char* to, const char* from, std::string_view in) {
  iconv_t cd = iconv_open(to, from);
  Require(cd != reinterpret_cast<iconv_t>(-1), "iconv knows the charsets");
  std::string out(in.size() * 4 + 8, '\0');
  std::string copy(in);
  char* in_ptr = copy.data();
  size_t in_left = copy.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

std::vector<uint32_t> CodePoints(std::string_view utf32le) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 3 < utf32le.size(); i += 4) {
    auto b = [&](size_t k) { return uint32_t{static_cast<unsigned char>(utf32le[i + k])}; };
    out.push_back(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
  }
  return out;
}

std::string Utf32(uint32_t cp) {
  std::string s(4, '\0');
  for (size_t k = 0; k < 4; ++k) s[k] = static_cast<char>(cp >> (8 * k) & 0xff);
  return s;
}

bool OnGrid(unsigned char b) { return b >= 0xA1 && b <= 0xFE; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = kq::http::EncodeGb2312(input);
  Require(out.size() <= input.size(), "the output is not longer than the input");

  std::vector<std::string_view> units;
  for (size_t i = 0; i < out.size();) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x80) {
      units.push_back(std::string_view(out).substr(i, 1));
      ++i;
      continue;
    }
    Require(OnGrid(b) && i + 1 < out.size() && OnGrid(static_cast<unsigned char>(out[i + 1])),
            "a non-ASCII byte starts a pair of grid bytes");
    units.push_back(std::string_view(out).substr(i, 2));
    i += 2;
  }

  auto utf32 = Convert("UTF-32LE", "UTF-8", input);
  if (!utf32) return 0;  // invalid UTF-8: the form above is all that is promised
  const std::vector<uint32_t> chars = CodePoints(*utf32);
  Require(units.size() == chars.size(), "one unit per character");
  for (size_t i = 0; i < chars.size(); ++i) {
    const uint32_t c = chars[i];
    if (c < 0x80) {
      Require(units[i].size() == 1 && static_cast<unsigned char>(units[i][0]) == c,
              "ASCII stays as it is");
      continue;
    }
    if (units[i] == "?") {
      // Only when GBK has no grid code for it (or it is in a private-use area).
      auto gbk = Convert("GBK", "UTF-32LE", Utf32(c));
      const bool on_grid = gbk && gbk->size() == 2 &&
                           OnGrid(static_cast<unsigned char>((*gbk)[0])) &&
                           OnGrid(static_cast<unsigned char>((*gbk)[1]));
      Require(!on_grid || (c >= 0xE000 && c <= 0xF8FF), "'?' only for a character off the grid");
      continue;
    }
    Require(units[i].size() == 2, "a non-ASCII character is two bytes or '?'");
    auto back = Convert("UTF-32LE", "GBK", units[i]);
    auto strict = Convert("UTF-32LE", "GB2312", units[i]);
    Require((back && CodePoints(*back) == std::vector<uint32_t>{c}) ||
                (strict && CodePoints(*strict) == std::vector<uint32_t>{c}),
            "the two bytes read back as the character");
  }
  return 0;
}
