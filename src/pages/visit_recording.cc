// DB_ADD_Respond: stores a visit and brings the page row's counters up to date.
#include "db/sql_texts.h"
#include "pages/default.h"
#include "pages/year_month.h"

namespace kq::pages {

void Default::DB_ADD_Respond() {
  // Recording the visit.
  REC_SET->AddNew();
  REC_SET["IP"] = Request().ServerVariables("remote_addr");
  REC_SET["VDATE"] = Today();
  REC_SET["VTIME"] = Time();
  REC_SET->Update();
  REC_SET->Close();

  // Opening the page row.
  SQL_TEXT = db::sql::kPageRow;
  DB_RST();

  // Counting.
  REC_SET["TOTAL"] = AddOne(REC_SET["TOTAL"]);
  if (Eq(REC_SET["DATETEMP"], Today())) {
    // Same day.
    REC_SET["TODAY"] = AddOne(REC_SET["TODAY"]);
    REC_SET["TOMONTH"] = AddOne(REC_SET["TOMONTH"]);
    REC_SET->Update();
    if (Gt(REC_SET["TODAY"], REC_SET["DAYMAX"])) {
      REC_SET["DAYMAX"] = REC_SET["TODAY"];
      if (Ne(REC_SET["THEDAY"], Today())) REC_SET["THEDAY"] = Today();
    }
    MonthlyRecord();
  } else {
    // New day.
    if (Gt(REC_SET["DATETEMP"], Today())) {
      LogWarning("the server's date " + Text(Today()) + " is earlier than the last counted day " +
                 Text(REC_SET["DATETEMP"]) + "; counting it as a new day");
    }
    REC_SET["TODAY"] = 1;
    if (Eq(REC_SET["DAYMAX"], 0)) {
      REC_SET["DAYMAX"] = 1;
      REC_SET["THEDAY"] = Today();
    }
    if (Eq(YearMonthText(REC_SET["DATETEMP"]), YearMonthText(Today()))) {
      REC_SET["TOMONTH"] = AddOne(REC_SET["TOMONTH"]);
      REC_SET->Update();
      MonthlyRecord();
    } else {
      REC_SET["TOMONTH"] = 1;
    }
    if (Eq(REC_SET["MONTHMAX"], 0)) {
      REC_SET["MONTHMAX"] = 1;
      REC_SET["THEMONTH"] = YearMonthText(Today());
    }
    REC_SET["DATETEMP"] = Today();
  }

  // Writing the counters and the snippet.
  REC_SET->Update();
  REC_SET->Close();
  SQL_TEXT = db::sql::kSnippetCounts;
  DB_RST();
  WriteCounts(true);
  REC_SET->Close();
}

// The monthly record block: a month count above the best month becomes the
// best month.
void Default::MonthlyRecord() {
  if (Gt(REC_SET["TOMONTH"], REC_SET["MONTHMAX"])) {
    REC_SET["MONTHMAX"] = REC_SET["TOMONTH"];
    if (Ne(REC_SET["THEMONTH"], YearMonthText(Today()))) {
      REC_SET["THEMONTH"] = YearMonthText(Today());
    }
  }
}

}  // namespace kq::pages
