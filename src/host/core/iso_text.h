// ISO 8601 text of dates and times of day: "2026-12-24" and "23:59:07".
//
// The form in which the engine stores a date or time and in which the
// counter's export files carry them, apart from the regional forms that
// pages and SQL texts use (host/core/regional.h). Writing gives four-digit years and
// two-digit fields (a value outside them comes out as printf writes it);
// reading takes exactly that form and a real calendar date or time of day,
// and nullopt for anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/core/value.h"

namespace kq {

std::string IsoDate(Date d);
std::string IsoTime(TimeOfDay t);
std::optional<Date> ParseIsoDate(std::string_view s);
std::optional<TimeOfDay> ParseIsoTime(std::string_view s);

}  // namespace kq
