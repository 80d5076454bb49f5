// CopyCounter: the rows of one counter database copied exactly into another
// one, of any engine: the way from a database file to PostgreSQL. All or
// nothing: a copy that fails leaves the target as it was (its transaction
// rolled back) and throws the engine's kq::Error. Runs on the caller's
// thread, on the two connections it is given.
#pragma once

#include <string>

#include "host/engine/engine.h"

namespace kq::maintenance {

// Copies every row of PAGE_TB and TEMP_TB, each column's value as stored,
// in the order of their row ids, from `from` (read in one snapshot) into
// `to` (in one write transaction), whose tables must hold every column of
// the source's. Refuses, changing nothing, a target that has any row or
// lacks a column (Error(kConfig)) or a table (kNotFound); any failure rolls
// both back. The number of rows copied.
size_t CopyCounter(ado::EngineConnection& from, const ado::Engine& from_engine,
                   ado::EngineConnection& to, const ado::Engine& to_engine,
                   const std::string& target_name);

}  // namespace kq::maintenance
