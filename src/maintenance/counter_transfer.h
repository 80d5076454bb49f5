// The rows of a counter database as JSON text, to look at or to carry the
// counts over into another counter's database.
//
// The text is one object:
//   {"format": "kq-counter rows 1",
//    "page": {"PAGENAME": "default.asp", "TOTAL": 12, "TODAY": 3,
//             "TOMONTH": 7, "DAYMAX": 5, "THEDAY": "2024-03-02",
//             "MONTHMAX": 7, "THEMONTH": "2024/3", "DATETEMP": "2024-03-09",
//             "FIRSTDAY": "2024-03-01"},
//    "visitors": [{"IP": "192.0.2.7", "VDATE": "2024-03-09",
//                  "VTIME": "10:04:59"}, ...]}
// with dates as YYYY-MM-DD, times of day as HH:MM:SS and an empty value as
// null. The five counts are whole numbers of at least 0, FIRSTDAY a date,
// THEDAY and DATETEMP a date or null, THEMONTH a year and month as the counter
// writes them ("2024/3") or null; PAGENAME, when given, is "default.asp". A
// visitor has an address (printable ASCII), a date and a time. Every key
// listed must be there (PAGENAME may be left out) and no other.
//
// A database without its page row is Error(kNotFound), a text that is not
// such rows kInvalidArgument; the engine's failures come as it throws them.
// An import that fails changes nothing. Each call opens a connection of its
// own: calls may run on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/value.h"
#include "host/engine/engine.h"

namespace kq::maintenance {

struct CounterRows {
  // The page row's columns other than PAGENAME, by name, in the table's order.
  std::vector<std::pair<std::string, Value>> page;
  struct Visitor {
    std::string ip;
    Date date;
    TimeOfDay time;
  };
  std::vector<Visitor> visitors;
};

// Reads the page row and the visitor rows in one read transaction.
std::string ExportCounter(ado::Engine& engine, const std::filesystem::path& file,
                          const std::string& password);

// Checks the text; Error(kInvalidArgument) naming the first value that is
// wrong. `source` names the text in messages.
CounterRows ParseCounterRows(std::string_view text, const std::string& source);

// In one write transaction: sets the page row's columns to the given values
// and replaces every visitor row with the given ones, or changes nothing.
void ImportCounter(ado::Engine& engine, const std::filesystem::path& file,
                   const std::string& password, const CounterRows& rows);

}  // namespace kq::maintenance
