// The check of a site's counters before serve listens.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "checks/background_check.h"
#include "host/engine/engine.h"

namespace kq::checks {

// Refuses (Error) to serve a site with a counter database that the server
// cannot open with the password or write, or one that a command (rekey,
// import) is changing; the server holds each counter's serving lock from
// here on (host/files/serving_locks.h). The databases are checked in their order, on
// every CPU, for `bound` at most (each CPU's first one whatever the time):
// the ones left are the returned check's, to be checked in the background
// once the server listens (BackgroundCheck).
std::unique_ptr<BackgroundCheck> CheckSiteDatabases(std::shared_ptr<ado::Engine> engine,
                                                    const std::string& root,
                                                    const std::string& password,
                                                    std::chrono::milliseconds bound);

// The same for a site whose databases are schemas of a PostgreSQL database
// (`root` a real path): each folder with a KQ_Counter folder must have its
// schema, on which a write can begin. The number of counters.
size_t CheckSiteSchemas(ado::Engine& engine, const std::string& root);

}  // namespace kq::checks
