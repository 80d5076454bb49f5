// WebClass_Start: the visit check of every plain call.
#include "db/sql_texts.h"
#include "host/core/text.h"
#include "pages/default.h"

namespace kq::pages {

void Default::WebClass_Start() {
  SQL_TEXT = Concat(db::sql::kVisitorsOfDay, Text(Today()), "#");
  DB_RST();

  if (REC_SET->AbsolutePosition() == -1) {
    // First visit of the day: clear the visitors of other days.
    REC_SET->Close();
    SQL_TEXT = db::sql::kVisitorCount;
    DB_RST();
    if (Ne(REC_SET["RECNUM"], 0)) {
      DB_COM();
      DB_CMD->CommandText = Concat(db::sql::kPurgeOtherDays, Text(Today()), "#");
      DB_CMD->Execute();
    }
    REC_SET->Close();
    SQL_TEXT = db::sql::kAllVisitors;
    DB_RST();
    NextItem = &DB_ADD;
    return;
  }

  REC_SET->Close();
  SQL_TEXT = Concat(db::sql::kVisitorByAddress,
                    db::sql::QuoteText(Request().ServerVariables("remote_addr")), "'");
  DB_RST();
  if (REC_SET->AbsolutePosition() == -1) {
    // New visitor of the day.
    NextItem = &DB_ADD;
    return;
  }

  // Known visitor: the stored counts, nothing counted.
  REC_SET->Close();
  SQL_TEXT = db::sql::kSnippetCounts;
  DB_RST();
  WriteCounts(false);
  REC_SET->Close();
}

}  // namespace kq::pages
