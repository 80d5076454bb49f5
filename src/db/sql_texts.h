// The SQL texts of the counter, in Access SQL. A text ending in "#" or in
// "= '" is completed by the caller with a value and the closing sign; the
// others are whole. Constants, and one pure function.
#pragma once

#include <string>
#include <string_view>

namespace kq::db::sql {

// Visitor rows of one day: + date text + "#".
inline constexpr std::string_view kVisitorsOfDay = "Select * From TEMP_TB Where VDATE = #";
inline constexpr std::string_view kVisitorCount = "Select Count(*) AS RECNUM From TEMP_TB";
// The purge of other days: + date text + "#".
inline constexpr std::string_view kPurgeOtherDays = "Delete From TEMP_TB Where VDATE <> #";
inline constexpr std::string_view kAllVisitors = "Select * From TEMP_TB";
// The visitor row of one address: + quoted address text + "'".
inline constexpr std::string_view kVisitorByAddress = "Select * From TEMP_TB Where IP = '";
inline constexpr std::string_view kSnippetCounts =
    "Select TODAY,TOTAL From PAGE_TB Where PAGENAME = 'default.asp'";
// The page row's counts and the day last counted, which a caller already
// counted today is answered from without the handlers.
inline constexpr std::string_view kPageCountsAndDay =
    "Select TODAY,TOTAL,DATETEMP From PAGE_TB Where PAGENAME = 'default.asp'";
// The days an address was counted on; its empty literal stands for the
// address, bound in its place.
inline constexpr std::string_view kDaysOfAddress = "Select VDATE From TEMP_TB Where IP = ''";
inline constexpr std::string_view kPageRow = "Select * From PAGE_TB Where PAGENAME = 'default.asp'";
inline constexpr std::string_view kAllPageRows = "Select * From PAGE_TB";

// A value made safe to stand inside '...' of an SQL text: each quote doubled,
// so the literal means exactly the value and nothing of it can end the text.
std::string QuoteText(std::string_view value);

}  // namespace kq::db::sql
