// See ssi.h.
#include "host/site/ssi.h"

namespace kq::web {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipBlanks(std::string_view text, size_t pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos;
}

// Moves pos only on a match. The substr call needs pos <= text.size(), which SkipBlanks keeps; at
// the end it yields an empty view and the match fails.
bool Consume(std::string_view text, size_t& pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

}  // namespace

std::vector<IncludeDirective> FindIncludes(std::string_view page) {
  static constexpr std::string_view kOpen = "<!--#include";
  std::vector<IncludeDirective> out;
  size_t search = 0;
  while (true) {
    size_t begin = page.find(kOpen, search);
    if (begin == std::string_view::npos) break;
    // Set before any check, so each continue below resumes just past this opener and can still
    // find a directive nested in a malformed one.
    search = begin + kOpen.size();
    size_t pos = search;
    size_t after = SkipBlanks(page, pos);
    if (after == pos) continue;
    pos = after;
    if (!Consume(page, pos, "virtual")) continue;
    pos = SkipBlanks(page, pos);
    if (!Consume(page, pos, "=")) continue;
    pos = SkipBlanks(page, pos);
    if (!Consume(page, pos, "\"")) continue;
    size_t close_quote = page.find('"', pos);
    // With no quote left, no later directive could be complete either.
    if (close_quote == std::string_view::npos) break;
    std::string_view value = page.substr(pos, close_quote - pos);
    pos = SkipBlanks(page, close_quote + 1);
    if (!Consume(page, pos, "-->")) continue;
    // For `<!--#include virtual="a" -->` at offset 0 this stores {0, 28, "a"}.
    out.push_back({begin, pos, std::string(value)});
    search = pos;
  }
  return out;
}

}  // namespace kq::web
