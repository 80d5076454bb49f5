/*
 * Decodes UTF-8 one character at a time, with the caller's position as the only state, and builds
 * the error that names a bad byte by value and offset.
 */
#include "host/text/utf8.h"

#include <cstdio>

namespace kq {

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
    // The byte that breaks the sequence is not consumed, so the next call starts on it: for E4 41,
    // the first call gives -1 and the second gives 0x41.
    if (pos >= text.size() || (byte(pos) & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (byte(pos) & 0x3F);
    ++pos;
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return static_cast<int32_t>(cp);
}

Error InvalidUtf8(std::string_view text, size_t at) {
  char message[64];
  std::snprintf(message, sizeof message, "byte 0x%02X at offset %zu is not valid UTF-8",
                static_cast<unsigned>(static_cast<unsigned char>(text[at])), at);
  return Error(ErrorCode::kHost, "Response.Write", message);
}

}  // namespace kq
