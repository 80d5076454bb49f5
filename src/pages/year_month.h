// The year/month text of a date: the year, "/", the month number without a
// leading zero (2001/3, 2003/12). An empty value gives an empty value, any
// other non-date Error(kTypeMismatch). Pure.
#pragma once

#include "host/core/value.h"

namespace kq::pages {

Value YearMonthText(const Value& date);

}  // namespace kq::pages
