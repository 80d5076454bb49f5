// UTF-8, the form of all text inside the host: reading one character, and
// the error for bytes that are not UTF-8. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/core/error.h"

namespace kq {

// Decodes one UTF-8 character at text[pos]; returns its code point and moves
// pos past it, or returns -1 and moves pos past the invalid bytes. Overlong
// forms, surrogates and code points above U+10FFFF are invalid.
int32_t DecodeUtf8(std::string_view text, size_t& pos);

// Error(kHost, "Response.Write") for the invalid byte at text[at].
Error InvalidUtf8(std::string_view text, size_t at);

}  // namespace kq
