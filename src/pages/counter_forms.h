// The forms of the counter's answer besides the snippet (snippet.h): the
// counts as JSON, as an SVG badge, and the script that fills a page's marked
// elements from the JSON. Each is made from the counts' text forms alone, so
// any writer of the counts (the handlers, the host's known-visitor answer, a
// file of the last counts) makes the same bytes. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kq::pages {

// The names the counter's URLs give its forms: "<NameInURL>.<name>".
inline constexpr std::string_view kJsonForm = "json";
inline constexpr std::string_view kSvgForm = "svg";

// The badge's two labels: the snippet's, unless the query names others.
struct CountLabels {
  std::string today = "今日访问人数";
  std::string total = "总访问人次";
};

// A label's longest form, in characters; a longer one is cut.
inline constexpr size_t kMaxLabelChars = 64;

// The labels a query asks for ("today_label=..&total_label=..", percent-
// escaped UTF-8); an absent or empty one keeps the snippet's. Bytes that
// are not UTF-8 become U+FFFD; characters XML cannot hold (controls,
// U+FFFE, U+FFFF) are dropped.
CountLabels LabelsFromQuery(std::string_view query);

// The text as a JSON string, quotes included.
std::string JsonString(std::string_view utf8);
// A count's text form as a JSON value: a whole number as it stands, an
// empty text as null, any other text as a string.
std::string JsonCount(std::string_view count);

// {"today":N,"total":N,"counted":true|false}
std::string CountsJson(std::string_view today, std::string_view total, bool counted);

// A badge of two label and count pairs, sized to its text, every text
// escaped.
std::string CountsSvg(std::string_view today, std::string_view total, const CountLabels& labels);

// The counts (their text forms) in the form named: kJsonForm, kSvgForm
// (labels from `query`), or "" for the snippet, linking to `view_url`, in its
// same-window opening when the call counted, else in the new-window one.
std::string CountsInForm(std::string_view form, std::string_view query, bool counted,
                         std::string_view view_url, std::string_view today, std::string_view total);

// The script "<NameInURL>.js": fetches the JSON form beside its own URL
// (with the script URL's query, so "?peek=1" peeks) and puts the counts into
// the elements marked data-kq-counter="today" or "total"; without an
// answer it leaves the page as it is.
std::string_view CounterScript();

}  // namespace kq::pages
