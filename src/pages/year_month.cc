/*
 * Reduces a date to its year and month, so equal texts mean the same month; text order is not date
 * order.
 */
#include "pages/year_month.h"

#include <string>

namespace kq::pages {

Value YearMonthText(const Value& date) {
  if (date.IsEmpty()) return Value();
  const Date d = date.AsDate();
  return Value(std::to_string(d.Year()) + "/" + std::to_string(d.Month()));
}

}  // namespace kq::pages
