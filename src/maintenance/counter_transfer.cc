/*
 * Writes a counter's page row and visitor rows out as JSON text, checks such a text, and stores
 * its rows in a database. ExportCounter reads both tables in one transaction; ParseCounterRows
 * touches no database and hands over CounterRows; ImportCounter takes those rows as they come and
 * stores them in one transaction. kPageColumns ties the steps together: it gives the select list,
 * the accepted keys and, through CounterRows, the columns of the update. Errors leave as
 * exceptions, and the Transaction guard then rolls back.
 */
#include "maintenance/counter_transfer.h"

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <optional>

#include "db/counter_database.h"
#include "host/core/error.h"
#include "host/core/iso_text.h"

namespace kq::maintenance {
namespace {

namespace json = boost::json;

// The export writes this text and the import demands it exactly, so a change here makes texts
// exported before it unreadable.
constexpr std::string_view kFormat = "kq-counter rows 1";
constexpr std::string_view kPageName = "default.asp";

// What an import accepts for a page column; Checker::Column holds the rule for each. The export
// goes by the stored value's own kind instead.
enum class Kind { kCount, kDate, kDateOrNull, kMonthOrNull };
struct PageColumn {
  const char* name;
  Kind kind;
};
// The order counts: entry i is read from result column i + 1, and CounterRows::page and the update
// follow it too.
constexpr PageColumn kPageColumns[] = {
    {"TOTAL", Kind::kCount},          {"TODAY", Kind::kCount},         {"TOMONTH", Kind::kCount},
    {"DAYMAX", Kind::kCount},         {"THEDAY", Kind::kDateOrNull},   {"MONTHMAX", Kind::kCount},
    {"THEMONTH", Kind::kMonthOrNull}, {"DATETEMP", Kind::kDateOrNull}, {"FIRSTDAY", Kind::kDate},
};
const std::vector<std::string> kVisitorColumns = {"IP", "VDATE", "VTIME"};

// An export's dates are ISO dates of year 1 or later.
std::optional<Date> ParseDate(std::string_view s) {
  const auto d = ParseIsoDate(s);
  if (!d || d->Year() < 1) return std::nullopt;
  return d;
}

// The year and month as the counter writes them: "2024/3", "2003/12".
bool IsYearMonth(std::string_view s) {
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 4) return false;
  const std::string_view year = s.substr(0, slash), month = s.substr(slash + 1);
  const auto all_digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (year[0] == '0' || !all_digits(year)) return false;
  if (month.empty() || month.size() > 2 || month[0] == '0' || !all_digits(month)) return false;
  // "12" gives 1 * 10 + 2 = 12; "13" passes the digit tests above and is refused only by the range
  // below.
  const int m = month.size() == 1 ? month[0] - '0' : (month[0] - '0') * 10 + (month[1] - '0');
  return m >= 1 && m <= 12;
}

// Dates and times have no JSON type and go out as the ISO texts that Checker reads back; an empty
// value becomes null.
json::value ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return nullptr;
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kDouble:
      return v.AsDouble();
    case Value::Kind::kDate:
      return json::string(IsoDate(v.AsDate()));
    case Value::Kind::kTime:
      return json::string(IsoTime(v.AsTime()));
    case Value::Kind::kText:
      return json::string(v.AsText());
  }
  return nullptr;
}

// Closes the transaction unless it was committed.
struct Transaction {
  // A reference: the guard must be declared after the connection's owner, so that it is destroyed
  // first and can still roll back.
  ado::EngineConnection& connection;
  bool done = false;
  ~Transaction() {
    // The guard exists before Begin is called, so a Begin that throws may leave no transaction to
    // roll back.
    if (!done && connection.InTransaction()) connection.Rollback();
  }
};

ado::EngineQuery Query(ado::EngineQuery::Kind kind, std::string table,
                       std::vector<std::string> columns = {},
                       std::optional<std::string> where = std::nullopt) {
  ado::EngineQuery q;
  q.kind = kind;
  q.table = std::move(table);
  q.columns = std::move(columns);
  q.where_column = std::move(where);
  return q;
}

std::vector<std::string> PageColumnNames() {
  std::vector<std::string> names;
  for (const auto& c : kPageColumns) names.emplace_back(c.name);
  return names;
}

// The row id of the page row and its columns (kPageColumns), or nullopt.
std::unique_ptr<ado::EngineStatement> SelectPageRow(ado::Engine& engine,
                                                    ado::EngineConnection& connection) {
  auto select = connection.Prepare(ado::Planned(
      engine, Query(ado::EngineQuery::Kind::kSelect, "PAGE_TB", PageColumnNames(), "PAGENAME")));
  select->Bind(1, Value(kPageName));
  return select;
}

[[noreturn]] void NoPageRow(const std::filesystem::path& file) {
  throw Error(ErrorCode::kNotFound, "database",
              file.string() + " has no page row (PAGENAME 'default.asp')");
}

// ------------------------------------------------------------ checking text

class Checker {
 public:
  explicit Checker(const std::string& source) : source_(source) {}

  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    // Gives messages such as "rows.json: page must be an object". Because Fail does not return,
    // the checks below can end with it and need no return value.
    throw Error(ErrorCode::kInvalidArgument, "import", source_ + ": " + where + " " + what);
  }

  const json::object& Object(const json::value& v, const std::string& where) const {
    if (!v.is_object()) Fail(where, "must be an object");
    return v.get_object();
  }

  // Refuses a key not in `allowed`.
  void OnlyKeys(const json::object& o, const std::vector<std::string>& allowed,
                const std::string& where) const {
    for (const auto& [key, value] : o) {
      if (std::find(allowed.begin(), allowed.end(), std::string(key)) == allowed.end()) {
        Fail(where, "has an unknown key \"" + std::string(key) + "\"");
      }
    }
  }

  // A key whose value is null counts as present; whether null is allowed is for Column to say. The
  // reference points into the parsed document, which must outlive it.
  const json::value& Key(const json::object& o, const std::string& key,
                         const std::string& where) const {
    const auto* v = o.if_contains(key);
    if (v == nullptr) Fail(where, "lacks the key \"" + key + "\"");
    return *v;
  }

  std::string Text(const json::value& v, const std::string& where) const {
    if (!v.is_string()) Fail(where, "must be a text");
    return std::string(v.get_string());
  }

  Value Column(const json::value& v, Kind kind, const std::string& where) const {
    switch (kind) {
      case Kind::kCount:
        // The parser makes an int64 only of an integer that fits: 12 passes, while 12.0 (a double)
        // and 9223372036854775808 (a uint64) are refused.
        if (v.is_int64() && v.get_int64() >= 0) return Value(v.get_int64());
        Fail(where, "must be a whole number from 0 to 9223372036854775807");
      case Kind::kDateOrNull:
        // Null is settled here; anything else must pass the plain date rule below.
        if (v.is_null()) return Value();
        [[fallthrough]];
      case Kind::kDate:
        return Value(DateOf(v, where));
      case Kind::kMonthOrNull:
        if (v.is_null()) return Value();
        if (v.is_string() && IsYearMonth(v.get_string())) return Value(Text(v, where));
        Fail(where, "must be a year and month such as \"2024/3\", or null");
    }
    Fail(where, "has no known kind");
  }

  Date DateOf(const json::value& v, const std::string& where) const {
    if (v.is_string()) {
      if (auto d = ParseDate(v.get_string())) return *d;
    }
    Fail(where, "must be a date YYYY-MM-DD");
  }

  TimeOfDay TimeOf(const json::value& v, const std::string& where) const {
    if (v.is_string()) {
      if (auto t = ParseIsoTime(v.get_string())) return *t;
    }
    Fail(where, "must be a time of day HH:MM:SS");
  }

  std::string Address(const json::value& v, const std::string& where) const {
    std::string text = v.is_string() ? std::string(v.get_string()) : std::string();
    bool printable = !text.empty() && text.size() <= 255;
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned, they fail the second.
    for (const char c : text) printable = printable && c > ' ' && c < 0x7f;
    if (!printable) Fail(where, "must be a network address (printable ASCII text)");
    return text;
  }

 private:
  // Not a copy: the string given to the constructor must outlive the checker.
  const std::string& source_;
};

}  // namespace

std::string ExportCounter(ado::Engine& engine, const std::filesystem::path& file,
                          const std::string& password) {
  auto connection = engine.Connect(file.string(), password);
  Transaction transaction{*connection};
  connection->Begin(ado::AccessMode::kRead);

  json::object page;
  page["PAGENAME"] = kPageName;
  {
    auto select = SelectPageRow(engine, *connection);
    if (!select->Step()) NoPageRow(file);
    for (size_t i = 0; i < std::size(kPageColumns); ++i) {
      // Column 0 is the row id, hence the + 1.
      page[kPageColumns[i].name] = ToJson(select->Column(static_cast<int>(i) + 1));
    }
  }
  std::string visitors;
  {
    auto select = connection->Prepare(
        ado::Planned(engine, Query(ado::EngineQuery::Kind::kSelect, "TEMP_TB", kVisitorColumns)));
    while (select->Step()) {
      json::object visitor;
      for (size_t i = 0; i < kVisitorColumns.size(); ++i) {
        visitor[kVisitorColumns[i]] = ToJson(select->Column(static_cast<int>(i) + 1));
      }
      visitors += (visitors.empty() ? "\n    " : ",\n    ") + json::serialize(visitor);
    }
  }
  connection->Commit();
  // Set only after Commit returns: a commit that throws still gets the rollback if the transaction
  // is open.
  transaction.done = true;

  // The frame is put together by hand, which gives each visitor its own line; the values go
  // through serialize, which does the quoting. Without visitors the array closes at once as [].
  return "{\n  \"format\": " + json::serialize(json::value(kFormat)) +
         ",\n  \"page\": " + json::serialize(page) + ",\n  \"visitors\": [" + visitors +
         (visitors.empty() ? "]" : "\n  ]") + "\n}\n";
}

CounterRows ParseCounterRows(std::string_view text, const std::string& source) {
  const Checker check(source);
  std::error_code ec;
  const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) check.Fail("is not JSON:", ec.message());
  const json::object& top = check.Object(doc, "the text");
  check.OnlyKeys(top, {"format", "page", "visitors"}, "the text");
  if (check.Key(top, "format", "the text") != json::value(kFormat)) {
    check.Fail("format", "must be \"" + std::string(kFormat) + "\"");
  }

  CounterRows rows;
  const json::object& page = check.Object(check.Key(top, "page", "the text"), "page");
  std::vector<std::string> page_keys = PageColumnNames();
  page_keys.emplace_back("PAGENAME");
  check.OnlyKeys(page, page_keys, "page");
  if (const auto* name = page.if_contains("PAGENAME");
      name != nullptr && *name != json::value(kPageName)) {
    check.Fail("page.PAGENAME", "must be \"default.asp\"");
  }
  // Walks the table, not the text: the names that reach the update come from kPageColumns, in its
  // order, whatever order the keys have in the text.
  for (const auto& c : kPageColumns) {
    const std::string where = std::string("page.") + c.name;
    rows.page.emplace_back(c.name, check.Column(check.Key(page, c.name, "page"), c.kind, where));
  }

  const json::value& visitors = check.Key(top, "visitors", "the text");
  if (!visitors.is_array()) check.Fail("visitors", "must be an array");
  for (size_t i = 0; i < visitors.get_array().size(); ++i) {
    const std::string where = "visitors[" + std::to_string(i) + "]";
    const json::object& v = check.Object(visitors.get_array()[i], where);
    check.OnlyKeys(v, kVisitorColumns, where);
    // The braces evaluate from left to right, so with several wrong values the address is reported
    // before the date and the date before the time.
    rows.visitors.push_back({check.Address(check.Key(v, "IP", where), where + ".IP"),
                             check.DateOf(check.Key(v, "VDATE", where), where + ".VDATE"),
                             check.TimeOf(check.Key(v, "VTIME", where), where + ".VTIME")});
  }
  return rows;
}

void ImportCounter(ado::Engine& engine, const std::filesystem::path& file,
                   const std::string& password, const CounterRows& rows) {
  using Kind = ado::EngineQuery::Kind;
  auto connection = engine.Connect(file.string(), password);
  Transaction transaction{*connection};
  connection->Begin(ado::AccessMode::kWrite);

  Value row_id;
  {
    auto select = SelectPageRow(engine, *connection);
    if (!select->Step()) NoPageRow(file);
    // The update below finds the row by this id, read in the same write transaction.
    row_id = select->Column(0);
  }
  {
    std::vector<std::string> names;
    for (const auto& [name, value] : rows.page) names.push_back(name);
    auto update = connection->Prepare(ado::Planned(engine, Query(Kind::kUpdate, "PAGE_TB", names)));
    int index = 1;
    // Values take the places from 1 in the order of `names`; the row id takes the next one, 10
    // when all nine columns are given.
    for (const auto& [name, value] : rows.page) update->Bind(index++, value);
    update->Bind(index, row_id);
    update->Step();
  }
  // Must come before the inserts, or it would remove the new rows as well.
  connection->Prepare(ado::Planned(engine, Query(Kind::kDelete, "TEMP_TB")))->Step();
  {
    auto insert =
        connection->Prepare(ado::Planned(engine, Query(Kind::kInsert, "TEMP_TB", kVisitorColumns)));
    for (const auto& v : rows.visitors) {
      // The one prepared statement serves each visitor; it is reset before its values are bound
      // again.
      insert->Reset();
      insert->Bind(1, Value(v.ip));
      insert->Bind(2, Value(v.date));
      insert->Bind(3, Value(v.time));
      insert->Step();
    }
  }
  connection->Commit();
  transaction.done = true;
}

}  // namespace kq::maintenance
