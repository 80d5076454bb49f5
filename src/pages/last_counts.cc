/*
 * Turns one reading of the page row into three ready-made answers, a file name with its bytes for
 * each form. LastCountsFormFor hands out a connection text, a query and a callback; the callback
 * passes the row to LastCountsFiles, which converts the two counts once and lets CountsInForm
 * write the forms. Nothing here opens the database or writes a file.
 */
#include "pages/last_counts.h"

#include "db/counter_database.h"
#include "db/sql_texts.h"
#include "pages/counter_forms.h"
#include "pages/default.h"

namespace kq::pages {

std::vector<LastCountsForm::File> LastCountsFiles(const RegionalSettings& regional,
                                                  const Value& today, const Value& total) {
  const std::string today_text = regional.Text(today);
  const std::string total_text = regional.Text(total);
  // Each is what a known visitor of these counts gets in that form, with
  // URLFor(VIEW), from the same writer of the forms.
  const std::string view_url = std::string(kNameInUrl) + "?WCI=VIEW";
  const auto known = [&](std::string_view form) {
    // The empty query keeps the badge's default labels, and false selects the new-window snippet.
    return CountsInForm(form, "", false, view_url, today_text, total_text);
  };
  std::vector<LastCountsForm::File> files;
  files.push_back({std::string(kLastCountsHtml), known(""), true});
  files.push_back({std::string(kLastCountsJson), known(kJsonForm), false});
  files.push_back({std::string(kLastCountsSvg), known(kSvgForm), false});
  return files;
}

std::shared_ptr<const LastCountsForm> LastCountsFormFor(std::string db_password) {
  auto form = std::make_shared<LastCountsForm>();
  form->connection_text = [password = std::move(db_password)](std::string_view folder) {
    return db::ConnectionText(folder, password);
  };
  // TODAY, TOTAL, DATETEMP.
  form->page_read = std::string(db::sql::kPageCountsAndDay);
  // Columns are read by position, so page_read must keep TODAY first and TOTAL second.
  form->files = [](const RegionalSettings& regional, const KnownVisitorForm::Row& page) {
    return LastCountsFiles(regional, page.at(0), page.at(1));
  };
  return form;
}

}  // namespace kq::pages
