#include "pages/last_counts.h"

#include "db/counter_database.h"
#include "db/sql_texts.h"
#include "host/text/html_escape.h"
#include "pages/counter_forms.h"
#include "pages/default.h"
#include "pages/snippet.h"

namespace kq::pages {

std::vector<LastCountsForm::File> LastCountsFiles(const RegionalSettings& regional,
                                                  const Value& today, const Value& total) {
  const std::string today_text = regional.Text(today);
  const std::string total_text = regional.Text(total);
  std::string json = "{\"today\":";
  json.append(JsonCount(today_text)).append(",\"total\":").append(JsonCount(total_text));
  json.push_back('}');
  std::vector<LastCountsForm::File> files;
  // As Start writes it for a known visitor, with URLFor(VIEW).
  files.push_back({std::string(kLastCountsHtml),
                   CounterSnippet(kSnippetNewWindow, std::string(kNameInUrl) + "?WCI=VIEW",
                                  EscapeHtml(today_text), EscapeHtml(total_text)),
                   true});
  files.push_back({std::string(kLastCountsJson), std::move(json), false});
  files.push_back(
      {std::string(kLastCountsSvg), CountsSvg(today_text, total_text, CountLabels{}), false});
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
