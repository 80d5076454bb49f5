// Escaping of text placed in HTML, for pages that insert outside text into
// markup: & < > " ' become entities; every other byte ("/" included) stays.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kq {

std::string EscapeHtml(std::string_view text);

}  // namespace kq
