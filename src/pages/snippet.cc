/*
 * Joins the counter link in order: `opening` stops inside an unquoted href, so `view_url` must
 * follow directly and the next ">" ends the tag.
 */
#include "pages/snippet.h"

namespace kq::pages {

std::string CounterSnippet(std::string_view opening, std::string_view view_url,
                           std::string_view today, std::string_view total) {
  std::string out;
  out.append(opening);
  out.append(view_url);
  out.append("><font style='font-size:12px'>今日访问人数: ");
  out.append(today);
  out.append("<br>总访问人次: ");
  out.append(total);
  out.append("</font></a>");
  return out;
}

}  // namespace kq::pages
