#include "pages/default.h"

#include "db/sql_texts.h"
#include "host/core/error.h"
#include "host/core/text.h"
#include "host/text/html_escape.h"
#include "pages/counter_forms.h"
#include "pages/last_counts.h"

namespace kq::pages {

Credits DefaultCredits() { return Credits{"/", "VO-Rozedez", "KQ_Counter 访问统计"}; }

void CheckCreditTarget(std::string_view target) {
  if (target.empty()) {
    throw Error(ErrorCode::kConfig, "credit_link_target", "credit_link_target is empty");
  }
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    // The cast to unsigned char matters: where char is signed, bytes from 0x80 up would be
    // negative and be refused as control characters.
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' ||
        c == '=') {
      throw Error(ErrorCode::kConfig, "credit_link_target",
                  "credit_link_target stands in an attribute without quotes and may not hold "
                  "blanks, control characters, quotes, '<', '>', '`' or '='");
    }
  }
}

namespace {

bool IsDay(const Value& v, Date day) { return v.kind() == Value::Kind::kDate && v.AsDate() == day; }
bool IsWhole(const Value& v) { return v.kind() == Value::Kind::kInt; }

}  // namespace

std::function<std::string(std::string_view folder)> CounterFileFor(std::string db_password) {
  return [password = std::move(db_password)](std::string_view folder) {
    return db::ConnectionText(folder, password);
  };
}

std::shared_ptr<const KnownVisitorForm> KnownVisitorFormFor(std::string db_password) {
  auto form = std::make_shared<KnownVisitorForm>();
  form->connection_text = CounterFileFor(std::move(db_password));
  // The page row is TODAY, TOTAL, DATETEMP; a visitor row, VDATE.
  form->page_read = std::string(db::sql::kPageCountsAndDay);
  form->reply = [](const RegionalSettings& regional, const KnownVisitorForm::Row& page,
                   const AnswerForm& asked) {
    // As WriteCounts writes it for a known visitor, with URLFor(VIEW).
    return CountsInForm(asked.name, asked.query, false, std::string(kNameInUrl) + "?WCI=VIEW",
                        regional.Text(page.at(0)), regional.Text(page.at(1)));
  };
  form->visitor_days_read = std::string(db::sql::kDaysOfAddress);
  form->counted_on = [](const KnownVisitorForm::Row& visitor, Date day) {
    return IsDay(visitor.at(0), day);
  };
  // Why a remembered caller stays counted: a visitor row dated D is removed
  // only by the purge of a request whose today is not D (the first visit of
  // a day deletes the rows of every other day). Every first visit of a day
  // sets TODAY to 1 and adds 1 to TOTAL, every other counted visit adds 1 to
  // both, so TOTAL - TODAY changes exactly when some process, with any
  // clock, has begun a new day, and with it a purge; that catches a clock
  // that went back and forward again while a server was idle. Nobody is
  // remembered while TOTAL or TODAY is empty, or TODAY is 0 (a new day
  // begun from 0 would leave the difference as it was).
  form->remembered_under = [](const KnownVisitorForm::Row& page,
                              Date day) -> std::optional<int64_t> {
    if (!IsDay(page.at(2), day) || !IsWhole(page.at(0)) || !IsWhole(page.at(1)) ||
        page[0].AsInt() < 1) {
      return std::nullopt;
    }
    return page[1].AsInt() - page[0].AsInt();
  };
  form->still_answers = [](const KnownVisitorForm::Row& page, Date day, int64_t stamp) {
    return IsDay(page.at(2), day) && IsWhole(page.at(0)) && IsWhole(page.at(1)) &&
           page[1].AsInt() - page[0].AsInt() == stamp;
  };
  form->session_key = std::string(db::kSessionRecordsetKey);
  form->visitor_read = [](const std::string& client) {
    // As WebClass_Start opens it.
    return Concat(db::sql::kVisitorByAddress, db::sql::QuoteText(client), "'");
  };
  // The texts the handlers open anyway: DB_ADD's page row, whose DATETEMP is
  // the day last counted, and the visit check's visitors of a day.
  form->last_day_read = std::string(db::sql::kPageRow);
  form->last_day_field = "DATETEMP";
  form->day_read = [](const RegionalSettings& regional, Date day) {
    return Concat(db::sql::kVisitorsOfDay, regional.Text(Value(day)), "#");
  };
  form->time_field = "VTIME";
  return form;
}

ComponentInfo DefaultComponent(std::function<std::unique_ptr<WebClass>()> create,
                               std::string db_password) {
  ComponentInfo info;
  info.progid = std::string(kProgId);
  info.name_in_url = std::string(kNameInUrl);
  info.create = std::move(create);
  info.known_visitor = KnownVisitorFormFor(db_password);
  info.counter_file = CounterFileFor(db_password);
  info.last_counts = LastCountsFormFor(std::move(db_password));
  info.items = {"DB_ADD", "VIEW", "PEEK"};
  info.handed_on_items = {"DB_ADD", "PEEK"};
  info.forms = {std::string(kJsonForm), std::string(kSvgForm)};
  info.item_forms = {std::string(kJsonForm)};
  info.peek_item = "PEEK";
  info.script = std::string(CounterScript());
  return info;
}

WebItem* Default::FindItem(std::string_view name) {
  if (name == DB_ADD.name) return &DB_ADD;
  if (name == VIEW.name) return &VIEW;
  if (name == PEEK.name) return &PEEK;
  return nullptr;
}

void Default::PEEK_Respond() {
  SQL_TEXT = db::sql::kSnippetCounts;
  DB_RST();
  WriteCounts(false);
  REC_SET->Close();
}

std::string Default::Html(const Value& v) const { return EscapeHtml(Text(v)); }

std::string Default::ShownAddress(const Value& address) const {
  switch (addresses_) {
    case AddressDisplay::kFull:
      break;
    case AddressDisplay::kMasked:
      return MaskedAddress(Text(address));
    case AddressDisplay::kHidden:
      return std::string(kHiddenAddress);
  }
  return Text(address);
}

void Default::WriteCounts(bool counted) {
  Response().Write(CountsInForm(Form(), Request().ServerVariables("query_string"), counted,
                                URLFor(VIEW), Text(REC_SET["TODAY"]), Text(REC_SET["TOTAL"])));
}

}  // namespace kq::pages
