// The files a counter keeps in its KQ_Counter folder with its latest counts,
// for nginx or Apache to put in a page in place of the counter's answer while
// the counter is stopped or failing: last-counts.html, the snippet as the
// include writes it for a known visitor, last-counts.json, the JSON form's
// answer to a known visitor ({"today":N,"total":N,"counted":false}), and
// last-counts.svg, the badge with its usual labels; each written by the same
// function as those answers (counter_forms.h: CountsInForm). Pure
// functions; the host writes the files (host/runtime/last_counts.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/component/registry.h"
#include "host/core/regional.h"
#include "host/core/value.h"

namespace kq::pages {

inline constexpr std::string_view kLastCountsHtml = "last-counts.html";
inline constexpr std::string_view kLastCountsJson = "last-counts.json";
inline constexpr std::string_view kLastCountsSvg = "last-counts.svg";

// The files' names and bytes for the counts `today` and `total`.
std::vector<LastCountsForm::File> LastCountsFiles(const RegionalSettings& regional,
                                                  const Value& today, const Value& total);

// What the host reads after a count (TODAY and TOTAL of the page row) and
// the files it writes from it.
std::shared_ptr<const LastCountsForm> LastCountsFormFor(std::string db_password);

}  // namespace kq::pages
