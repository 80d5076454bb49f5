#include "pages/last_counts.h"

#include "db/counter_database.h"
#include "db/sql_texts.h"
#include "host/text/html_escape.h"
#include "pages/default.h"
#include "pages/snippet.h"

namespace kq::pages {
namespace {

void AppendCount(const Value& count, std::string& out) {
  if (count.kind() == Value::Kind::kInt) {
    out.append(std::to_string(count.AsInt()));
  } else {
    out.append("null");
  }
}

}  // namespace

std::string CountsJson(const Value& today, const Value& total) {
  std::string out = "{\"today\":";
  AppendCount(today, out);
  out.append(",\"total\":");
  AppendCount(total, out);
  out.append("}");
  return out;
}

std::vector<LastCountsForm::File> LastCountsFiles(const RegionalSettings& regional,
                                                  const Value& today, const Value& total) {
  std::vector<LastCountsForm::File> files;
  // As Start writes it for a known visitor, with URLFor(VIEW).
  files.push_back(
      {std::string(kLastCountsHtml),
       CounterSnippet(kSnippetNewWindow, std::string(kNameInUrl) + "?WCI=VIEW",
                      EscapeHtml(regional.Text(today)), EscapeHtml(regional.Text(total))),
       true});
  files.push_back({std::string(kLastCountsJson), CountsJson(today, total), false});
  return files;
}

std::shared_ptr<const LastCountsForm> LastCountsFormFor(std::string db_password) {
  auto form = std::make_shared<LastCountsForm>();
  form->connection_text = [password = std::move(db_password)](std::string_view folder) {
    return db::ConnectionText(folder, password);
  };
  // TODAY, TOTAL, DATETEMP.
  form->page_read = std::string(db::sql::kPageCountsAndDay);
  form->files = [](const RegionalSettings& regional, const KnownVisitorForm::Row& page) {
    return LastCountsFiles(regional, page.at(0), page.at(1));
  };
  return form;
}

}  // namespace kq::pages
