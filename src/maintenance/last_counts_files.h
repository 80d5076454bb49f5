// The files of a counter's latest counts beside its database
// (pages/last_counts.h), as the commands keep them: init makes them, import
// writes them from the counts it stores, backup copies them beside its copy.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "host/core/value.h"

namespace kq::maintenance {

// Writes the files for `today` and `total` into the counter's folder (its
// KQ_Counter folder), the snippet in counter_charset. Throws Error(kHost).
void WriteLastCounts(const Settings& settings, const std::filesystem::path& folder,
                     const Value& today, const Value& total);

// The files' names.
std::vector<std::string> LastCountsNames();

}  // namespace kq::maintenance
