// ASCII letter case, the one case rule of the counter: SQL names and
// keywords, text comparisons, ProgIDs, HTTP header names, connection-text
// keys and file names all fold A-Z to a-z and leave every other byte as it is.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kq {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);

// Equal but for ASCII letter case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// -1, 0 or 1, bytes compared as unsigned after folding ASCII case.
int CompareIgnoreCase(std::string_view a, std::string_view b);

}  // namespace kq
