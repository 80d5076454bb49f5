// VIEW_Respond: the statistics page.
#include "db/sql_texts.h"
#include "host/core/text.h"
#include "host/text/html_escape.h"
#include "pages/counter_forms.h"
#include "pages/default.h"

namespace kq::pages {
namespace {

// Starts with the quote that ends a width attribute: the text before it stops at "width='" and
// BarWidth's result goes in between.
constexpr std::string_view kBarHead =
    "' cellspacing='2' cellpadding='0'><tr><td width='100%' bgcolor='#0000FF'><p "
    "align='center'><font color='#FFFFFF'>";
// Closes the bar's inner table, the table around it and the page row holding both, so a new "<tr>"
// may follow directly.
constexpr std::string_view kBarTail = "</font></td></tr></table></td></tr></table></td></tr>";
// The record's bar has a fixed width, as it stands for the full 100 percent. The caller closes the
// font, the inner table and the row after the figures.
constexpr std::string_view kRecordHead =
    "<tr><td width='100' bgcolor='#FFFFDF'>历史最高数</td><td width='300'><table border='0' "
    "width='100%' cellpadding='0' cellspacing='2'><tr><td width='300' bgcolor='#FF0000'><p "
    "align='center'><font color='#FFFF00'>";
constexpr std::string_view kVisitorCell = "<td width='33%' bgcolor='#ECECFF' align='center'>";

}  // namespace

// A bar's width: the count against the best count, as a percentage. A best
// count of 0 (or none) means no record yet: the bar is empty.
std::string Default::BarWidth(const Value& count, const Value& best) const {
  // The empty checks come before the comparison, and a best count of 0 must leave here because it
  // is the divisor below.
  if (count.IsEmpty() || best.IsEmpty() || Eq(best, 0)) return FormatPercent(0.0);
  // FormatPercent takes a fraction: 5 visits against a best of 20 give 0.25. Nothing is clamped
  // here; DB_ADD_Respond raises the best count when the current one passes it.
  return FormatPercent(FloatDiv(count, best).AsDouble());
}

void Default::VIEW_Respond() {
  // Must come before the first write, since ViewJson runs its own queries and writes a whole
  // answer. Any other form gets the HTML page.
  if (Form() == kJsonForm) {
    ViewJson();
    return;
  }
  SQL_TEXT = db::sql::kAllPageRows;
  DB_RST();

  const Value day_count = DaysBetween(Today(), REC_SET["FIRSTDAY"]);
  Response().Write(Concat(
      "<HTML><HEAD><meta http-equiv='Content-Type' content='text/html; "
      "charset=gb2312'><title>VO-Rozedez 免费版</title></HEAD><BODY><table border='0' "
      "width='100%' height='100%' cellspacing='0' cellpadding='0'><tr><td width='100%' "
      "align='center'><table border='0' width='400' cellspacing='0' cellpadding='0' "
      "bgcolor='#EAEAEA'><tr><td width='100'><font color='#FF0000'>VO-Rozedez</font></td><td "
      "width='300'><p align='right'>今天日期：",
      Html(Today()), "</td></tr>",
      "<tr><td width='100' bgcolor='#DDBDFD'>初始日期：</td><td width='300'>",
      Html(REC_SET["FIRSTDAY"]), "</td></tr>",
      "<tr><td width='100' bgcolor='#DDBDFD'>共计天数：</td><td width='300'>", Html(day_count),
      "</td></tr>", "<tr><td width='100' bgcolor='#DDBDFD'>总访问数：</td><td width='300'>",
      Html(REC_SET["TOTAL"]), "</td></tr>",
      "<tr><td width='100' bgcolor='#DDBDFD'>日均人数：</td><td width='300'>"));

  // The daily average.
  const Value days = DaysBetween(Today(), REC_SET["FIRSTDAY"]);
  // On the first day the difference is 0 and cannot be a divisor, so the page shows 0 whatever the
  // total. Otherwise IntDiv drops the fraction: 100 visits over 7 days show as 14.
  if (Ne(days, 0)) {
    Response().Write(Html(IntDiv(REC_SET["TOTAL"], days)));
  } else {
    Response().Write("0");
  }

  // Both widths are read from the page row, so they have to be made before REC_SET is closed and
  // reused for the visitors.
  const std::string today_width = BarWidth(REC_SET["TODAY"], REC_SET["DAYMAX"]);
  const std::string month_width = BarWidth(REC_SET["TOMONTH"], REC_SET["MONTHMAX"]);

  Response().Write(Concat(
      "</td></tr><tr><td width='100'></td><td width='300'></td></tr><tr><td width='100' "
      "bgcolor='#FFFFDF'>今日访问数</td><td width='300'><table border='0' width='100%' "
      "cellspacing='0' cellpadding='0'><tr><td width='300'><table border='0' width='",
      today_width, kBarHead, Html(REC_SET["TODAY"]), kBarTail, kRecordHead, Html(REC_SET["THEDAY"]),
      " : ", Html(REC_SET["DAYMAX"]), "</font></td></tr></table></td></tr>",
      "<tr><td width='100'>　</td><td width='300'>　</td></tr><tr><td width='100' "
      "bgcolor='#FFFFDF'>本月访问数</td><td width='300'><table border='0' width='100%' "
      "cellspacing='0' cellpadding='0'><tr><td width='300'><table border='0' width='",
      month_width, kBarHead, Html(REC_SET["TOMONTH"]), kBarTail, kRecordHead,
      Html(REC_SET["THEMONTH"]), " : ", Html(REC_SET["MONTHMAX"]),
      "</font></td></tr></table></td></tr></table>"));
  // DB_RST below opens the same REC_SET on the visitor rows; no page field can be read after this.
  REC_SET->Close();

  Response().Write(
      "<p>今日访客资料</p><table border='0' width='400' cellspacing='1' cellpadding='0'><tr><td "
      "width='33%' bgcolor='#008080'><p align='center'><font color='#FFFFFF'>日期</font></td><td "
      "width='33%' bgcolor='#008080'><p align='center'><font color='#FFFFFF'>时间</font></td><td "
      "width='34%' bgcolor='#008080'><p align='center'><font "
      "color='#FFFFFF'>IP地址</font></td></tr>");

  // The text is given no date. That the rows are today's rests on the purge WebClass_Start makes
  // on a day's first visit.
  SQL_TEXT = db::sql::kAllVisitors;
  DB_RST();
  // Eof is tested before the first read, so an empty table leaves just the heading row. MoveNext
  // is what ends the loop.
  while (!REC_SET->Eof()) {
    Response().Write(Concat("<tr>", kVisitorCell, Html(REC_SET["VDATE"]), "</td>", kVisitorCell,
                            Html(REC_SET["VTIME"]),
                            "</td><td width='34%' bgcolor='#ECECFF' align='center'>",
                            EscapeHtml(ShownAddress(REC_SET["IP"])), "</td></tr>"));
    REC_SET->MoveNext();
  }
  REC_SET->Close();

  // The target goes into an unquoted href as it stands, so it must satisfy CheckCreditTarget; a
  // blank in it would end the attribute. The two other texts are escaped.
  Response().Write(Concat("</table><P align='center'>", "<a href=", credits_.link_target,
                          "><font color=#0000ff>", EscapeHtml(credits_.link_text), "</font></a>",
                          " ", EscapeHtml(credits_.line), "</P></td></tr></table></BODY></HTML>"));
  Response().End();
}

// The page's figures, each as the page shows it (dates and times in their
// text forms, counts as numbers), and today's visitors as the page lists
// them, written row by row.
void Default::ViewJson() {
  SQL_TEXT = db::sql::kAllPageRows;
  DB_RST();
  const Value days = DaysBetween(Today(), REC_SET["FIRSTDAY"]);
  // The same rule as on the HTML page, kept as text because JsonCount takes text; "0" comes out as
  // the number 0.
  const std::string average = Ne(days, 0) ? Text(IntDiv(REC_SET["TOTAL"], days)) : "0";
  // Dates go through JsonString and counts through JsonCount, which turns an empty field into null
  // and so keeps the JSON valid. The visitors array is left open for the loop below.
  Response().Write(Concat(
      "{\"date\":", JsonString(Text(Today())),
      ",\"first_day\":", JsonString(Text(REC_SET["FIRSTDAY"])), ",\"days\":", JsonCount(Text(days)),
      ",\"total\":", JsonCount(Text(REC_SET["TOTAL"])), ",\"daily_average\":", JsonCount(average),
      ",\"today\":", JsonCount(Text(REC_SET["TODAY"])), ",\"best_day\":{\"date\":",
      JsonString(Text(REC_SET["THEDAY"])), ",\"count\":", JsonCount(Text(REC_SET["DAYMAX"])),
      "},\"month\":", JsonCount(Text(REC_SET["TOMONTH"])),
      ",\"best_month\":{\"month\":", JsonString(Text(REC_SET["THEMONTH"])),
      ",\"count\":", JsonCount(Text(REC_SET["MONTHMAX"])), "},\"visitors\":["));
  REC_SET->Close();

  SQL_TEXT = db::sql::kAllVisitors;
  DB_RST();
  // Empty for the first row and "," from then on, so three rows get two commas and no rows give
  // "visitors":[].
  std::string_view comma;
  while (!REC_SET->Eof()) {
    // The address passes through ShownAddress as on the HTML page, so a masked or hidden address
    // is masked or hidden here too.
    Response().Write(Concat(comma, "{\"date\":", JsonString(Text(REC_SET["VDATE"])),
                            ",\"time\":", JsonString(Text(REC_SET["VTIME"])),
                            ",\"address\":", JsonString(ShownAddress(REC_SET["IP"])), "}"));
    comma = ",";
    REC_SET->MoveNext();
  }
  REC_SET->Close();
  // Closes the visitors array and the object opened by the first write.
  Response().Write("]}");
  Response().End();
}

}  // namespace kq::pages
