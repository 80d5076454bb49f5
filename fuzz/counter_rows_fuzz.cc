// Fuzz target: the check of an import file (counter_transfer.h) on any bytes.
//
// Properties: the text is refused with Error(kInvalidArgument) and nothing
// else, or taken with every page column there, the five counts whole numbers
// of at least 0, FIRSTDAY a date, and every visitor address non-empty
// printable ASCII.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/core/error.h"
#include "maintenance/counter_transfer.h"

using kq::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kq::maintenance::CounterRows rows;
  try {
    rows = kq::maintenance::ParseCounterRows(text, "input");
  } catch (const kq::Error& e) {
    Require(e.code() == kq::ErrorCode::kInvalidArgument, "a refusal is kInvalidArgument");
    return 0;
  }
  Require(rows.page.size() == 9, "every page column is there");
  for (const auto& [name, value] : rows.page) {
    if (name == "TOTAL" || name == "TODAY" || name == "TOMONTH" || name == "DAYMAX" ||
        name == "MONTHMAX") {
      Require(value.kind() == kq::Value::Kind::kInt && value.AsInt() >= 0,
              "a count is a whole number of at least 0");
    }
    if (name == "FIRSTDAY") Require(value.kind() == kq::Value::Kind::kDate, "FIRSTDAY is a date");
  }
  for (const auto& v : rows.visitors) {
    bool printable = !v.ip.empty();
    for (const char c : v.ip) printable = printable && c > ' ' && c < 0x7f;
    Require(printable, "an address is printable ASCII");
    Require(v.time.seconds >= 0 && v.time.seconds < 86400, "a time is a time of day");
  }
  return 0;
}
