// ServingLocks: how the maintenance commands that write a counter database
// (rekey, import) know whether a server serves it.
//
// A server holds a shared flock(2) on the counter's folder (the KQ_Counter
// folder the database is in) from start-up, or from the counter's first open
// when it was made later, to its exit, on one descriptor per folder. A
// command that writes takes it exclusively, without waiting, for as long as
// it runs, and is refused while any server holds it; a server that meets a
// command holding it refuses to start, or to open that counter. The locks
// are on the folder, never on the database file, so they leave the engine's
// own POSIX locks on the file alone.
//
// Errors: kBusy while the other side holds the lock, or when no descriptor
// is free to take it; kAccessDenied when the folder cannot be opened or
// locked. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "host/core/error.h"

namespace kq::serving_locks {

// Holds the shared lock on `folder` for the rest of the process's life (once
// per folder). Error(kBusy) naming the folder while a command holds it or no
// descriptor is free; Error(kAccessDenied) when the folder cannot be opened.
void HoldWhileServing(const std::string& folder);

// How many descriptors the locks held by HoldWhileServing take (one a
// counter folder), which the rest of the process cannot use.
size_t HeldCount();

// The exclusive lock on a folder, held while this object lives.
class Exclusive {
 public:
  // Error(kBusy), naming the folder and `command`, while a server (or
  // another command) holds its lock, or no descriptor is free;
  // Error(kAccessDenied) when the folder cannot be opened.
  Exclusive(const std::string& folder, const std::string& command);
  ~Exclusive();
  Exclusive(Exclusive&& other) noexcept;
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  Exclusive& operator=(Exclusive&&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kq::serving_locks
