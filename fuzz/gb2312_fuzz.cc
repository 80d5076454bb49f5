// Fuzz target: the GB2312 encoder (gb2312.h) on any bytes, judged against
// glibc's iconv.
//
// Properties: a text is refused (Error(kHost, "Response.Write"), the output
// left as it was) exactly when iconv finds it is not valid UTF-8 or holds a
// character that neither GBK nor GB2312 puts on the 94 x 94 grid (private
// use aside);
// otherwise the bytes appended are well-formed EUC-CN with one unit per
// character: ASCII as it is, anything else two grid bytes that iconv reads
// back as the character (as GBK, or as GB2312 for the few characters the two
// read differently).
#include <iconv.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "host/core/error.h"
#include "host/text/gb2312.h"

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

// True when GBK's iconv, or else its strict GB2312, puts the character on the
// 94 x 94 grid (private-use characters left out, as the encoder leaves them).
bool GridCharacter(uint32_t c) {
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  for (const char* charset : {"GBK", "GB2312"}) {
    auto code = Convert(charset, "UTF-32LE", Utf32(c));
    if (code && code->size() == 2 && OnGrid(static_cast<unsigned char>((*code)[0])) &&
        OnGrid(static_cast<unsigned char>((*code)[1]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto utf32 = Convert("UTF-32LE", "UTF-8", input);
  const std::vector<uint32_t> chars = utf32 ? CodePoints(*utf32) : std::vector<uint32_t>{};
  bool encodable = utf32.has_value();
  for (uint32_t c : chars) encodable = encodable && (c < 0x80 || GridCharacter(c));

  std::string out = "kept";
  try {
    kq::AppendGb2312(input, out);
  } catch (const kq::Error& e) {
    Require(e.code() == kq::ErrorCode::kHost && e.source() == "Response.Write",
            "an unencodable text is Error(kHost, \"Response.Write\")");
    Require(!encodable, "only invalid UTF-8 or a character off the grid is refused");
    Require(out == "kept", "a refused text leaves the output as it was");
    return 0;
  }
  Require(encodable, "invalid UTF-8 and characters off the grid are refused");
  Require(out.starts_with("kept"), "the bytes are appended");
  out.erase(0, 4);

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
  Require(units.size() == chars.size(), "one unit per character");
  for (size_t i = 0; i < chars.size(); ++i) {
    const uint32_t c = chars[i];
    if (c < 0x80) {
      Require(units[i].size() == 1 && static_cast<unsigned char>(units[i][0]) == c,
              "ASCII stays as it is");
      continue;
    }
    Require(units[i].size() == 2, "a non-ASCII character is two bytes");
    auto back = Convert("UTF-32LE", "GBK", units[i]);
    auto strict = Convert("UTF-32LE", "GB2312", units[i]);
    Require((back && CodePoints(*back) == std::vector<uint32_t>{c}) ||
                (strict && CodePoints(*strict) == std::vector<uint32_t>{c}),
            "the two bytes read back as the character");
  }
  Require(kq::EncodeGb2312(input) == out, "EncodeGb2312 gives the bytes AppendGb2312 adds");
  return 0;
}
