/*
 * Joins the settings to the page code that renders the latest counts: one function renders and
 * writes the files, the other renders them only to learn their names.
 */
#include "maintenance/last_counts_files.h"

#include "host/core/regional.h"
#include "host/runtime/last_counts.h"
#include "host/text/charset.h"
#include "pages/last_counts.h"

namespace kq::maintenance {
namespace {

RegionalSettings Regional(const Settings& settings) {
  return RegionalSettings::Create(
      settings.GetOr("date_format", RegionalSettings::kDefaultDateFormat),
      settings.GetOr("time_format", RegionalSettings::kDefaultTimeFormat));
}

}  // namespace

void WriteLastCounts(const Settings& settings, const std::filesystem::path& folder,
                     const Value& today, const Value& total) {
  // GetChoice names the two charsets allowed; the dereference relies on ParseCharset knowing both.
  const Charset charset = *ParseCharset(settings.GetChoice("counter_charset", {"gb2312", "utf-8"}));
  web::WriteLastCountsFiles(folder.string(),
                            pages::LastCountsFiles(Regional(settings), today, total), charset);
}

std::vector<std::string> LastCountsNames() {
  std::vector<std::string> names;
  // The zero counts and default formats are fillers, since the contents are dropped.
  for (const auto& file :
       pages::LastCountsFiles(RegionalSettings::Create(), Value(int64_t{0}), Value(int64_t{0}))) {
    names.push_back(file.name);
  }
  return names;
}

}  // namespace kq::maintenance
