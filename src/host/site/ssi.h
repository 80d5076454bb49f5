// Server-side include directives in a counted page.
//
// A page may hold `<!--#include virtual="PATH" -->` (the form nginx's and
// Apache's includes also read): blanks may stand around "=" and before
// "-->", and at least one blank after "#include". FindIncludes lists every
// well-formed directive in order; anything else is left alone as page text.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kq::web {

struct IncludeDirective {
  size_t begin = 0;  // offset of "<!--"
  size_t end = 0;    // offset just past "-->"
  std::string virtual_path;
};

std::vector<IncludeDirective> FindIncludes(std::string_view page);

}  // namespace kq::web
