/*
 * Reads a connection text in one pass from left to right, with i at the start of the next part.
 * Values wait in optionals, so a key given with an empty value stays distinct from a missing one.
 * Required keys are checked only after the loop, so their order in the text does not matter.
 */
#include "host/pool/connection_text.h"

#include <optional>

#include "host/core/ascii.h"
#include "host/core/error.h"

namespace kq::ado {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void Fail(const std::string& what) {
  throw Error(ErrorCode::kConfig, "Connection.Open", "connection text: " + what);
}

}  // namespace

bool IsAccessDriver(std::string_view driver) {
  // Trimmed here because a braced value keeps the blanks inside its braces.
  return EqualsIgnoreCase(Trim(driver), kAccessDriverName);
}

ConnectionText ParseConnectionText(std::string_view text) {
  std::optional<std::string> driver, database, password;
  size_t i = 0;
  size_t part = 0;
  while (i < text.size()) {
    ++part;
    // Whichever of '=' and ';' comes first decides. In "DBQ=a;;PWD=x" the second round starts at
    // index 6, finds ';' there and skips the part, which still counts in the numbers Fail reports.
    const size_t eq = text.find_first_of("=;", i);
    if (eq == std::string_view::npos || text[eq] == ';') {
      if (!Trim(text.substr(i, eq == std::string_view::npos ? eq : eq - i)).empty()) {
        Fail("part " + std::to_string(part) + " has no '='");
      }
      if (eq == std::string_view::npos) break;
      i = eq + 1;
      continue;
    }
    const std::string key = AsciiUpper(Trim(text.substr(i, eq - i)));
    if (key.empty()) Fail("part " + std::to_string(part) + " has no key");
    size_t v = eq + 1;
    while (v < text.size() && IsBlank(text[v])) ++v;
    std::string value;
    if (v < text.size() && text[v] == '{') {
      size_t j = v + 1;
      for (;;) {
        if (j >= text.size()) Fail("the value of " + key + " has no closing brace");
        if (text[j] == '}') {
          // "{a}}b}" gives "a}b": the pair adds one brace and j passes both, then the single brace
          // ends the value.
          if (j + 1 < text.size() && text[j + 1] == '}') {
            value += '}';
            j += 2;
            continue;
          }
          break;
        }
        value += text[j++];
      }
      j = j + 1;
      while (j < text.size() && IsBlank(text[j])) ++j;
      if (j < text.size() && text[j] != ';') {
        Fail("text after the closing brace of " + key);
      }
      i = j < text.size() ? j + 1 : j;
    } else {
      const size_t end = text.find(';', v);
      // Only ';' ends an unbraced value, so "PWD=a=b" gives "a=b".
      value = std::string(Trim(text.substr(v, end == std::string_view::npos ? end : end - v)));
      i = end == std::string_view::npos ? text.size() : end + 1;
    }
    std::optional<std::string>* slot = key == "DRIVER" ? &driver
                                       : key == "DBQ"  ? &database
                                       : key == "PWD"  ? &password
                                                       : nullptr;
    // Tests presence, not content: "PWD=;PWD=x" leaves the password empty, and the check below
    // accepts it.
    if (slot != nullptr && !slot->has_value()) *slot = std::move(value);
  }
  if (!driver) Fail("no Driver");
  if (!database || database->empty()) Fail("no DBQ (database file)");
  if (!password) Fail("no PWD (database password)");
  ConnectionText out;
  out.driver = std::move(*driver);
  out.database = std::move(*database);
  for (char& c : out.database) {
    if (c == '\\') c = '/';
  }
  out.password = std::move(*password);
  return out;
}

}  // namespace kq::ado
