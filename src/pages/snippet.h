// The counter snippet: the link with today's visitors and the total that is
// written into the counted page. No line break, no quotes around the href
// value, one blank after each label's colon.
#pragma once

#include <string>
#include <string_view>

namespace kq::pages {

// Opens the statistics page in a new window (written for a known visitor).
inline constexpr std::string_view kSnippetNewWindow = "<a target=_blank href=KQ_Counter/";
// Opens it in the same window (written after a visit was counted).
inline constexpr std::string_view kSnippetSameWindow = "<a href=KQ_Counter/";

// opening + view_url + label + today + label + total + closing. The counts
// are already in their text form (and escaped).
std::string CounterSnippet(std::string_view opening, std::string_view view_url,
                           std::string_view today, std::string_view total);

}  // namespace kq::pages
