// LastCounts: keeps, in each counter's folder, files with its latest counts
// (the component's LastCountsForm says which), for a front server to answer
// a page's include with while the counter is stopped or failing.
//
// Counted(), called after a unit of work that counted has committed, only
// marks the folder; a thread of its own reads the form's page row, outside
// any unit of work, and writes the files the form makes of it. A folder is
// written at most once per `interval`: the first count after a quiet spell
// is written at once, the counts that follow within the interval once it
// has passed, so the files show every count within about an interval of
// its commit. A known visitor, who counts nothing, never leads to a write.
// With several processes on one folder (or on one database server), each
// writes its own folder's files after its own counts, from the row as
// committed then.
//
// Each file is written to a temporary file in the folder and renamed over
// the old one, so a reader sees the whole old file or the whole new one,
// never part of one (not synced: a crash may leave the old counts, never a
// torn file). Its mode is 0644 whatever the umask: it holds what every
// visitor sees, and the front server reads it. The folder is opened with no
// link on its way (as a database file is), so a folder swapped for a link
// is not written through. A failure is logged (once until it changes, per
// folder) and tried again after the interval, at most kTries times, then
// left until the next count.
//
// Destroying it writes what is marked at once and waits for that. Thread-
// safe: Counted may be called from any thread; it takes a shared lock (an
// exclusive one the first time it meets a folder) and an atomic flag, and
// the writer's own lock only when the folder was not marked yet.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/ado/provider.h"
#include "host/component/registry.h"
#include "host/logs/log.h"
#include "host/text/charset.h"

namespace kq::web {

// Writes `files` into the folder at `folder` (no link on its way), each by a
// temporary file renamed over its name, mode 0644; a file marked
// in_counter_charset in `charset`. Throws Error(kHost) naming the file and
// the system's error; the files written before it stay.
void WriteLastCountsFiles(const std::string& folder, const std::vector<LastCountsForm::File>& files,
                          Charset charset);

class LastCounts {
 public:
  static constexpr int kTries = 3;

  LastCounts(ado::Provider& provider, const RegionalSettings& regional, Charset charset,
             LogSink& log, std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~LastCounts();
  LastCounts(const LastCounts&) = delete;
  LastCounts& operator=(const LastCounts&) = delete;

  // A unit of work that counted in the component's `folder` has committed.
  // Never throws.
  void Counted(const std::shared_ptr<const LastCountsForm>& form, const std::string& folder);

  // Times a folder's files were written, over all folders (for tests).
  uint64_t writes() const { return writes_.load(); }

 private:
  struct Folder {
    std::shared_ptr<const LastCountsForm> form;
    std::string path;
    std::atomic<bool> marked{false};
    // The writer's own:
    std::chrono::steady_clock::time_point written{};
    int failures = 0;
    std::string last_error;
  };

  void Run();
  // Reads the row and writes the files; false after a failure (logged).
  bool Write(Folder& folder);

  ado::Provider& provider_;
  const RegionalSettings& regional_;
  const Charset charset_;
  LogSink& log_;
  const std::chrono::milliseconds interval_;

  std::shared_mutex folders_mutex_;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Folder*> marked_;  // in the order marked
  bool stopping_ = false;
  std::atomic<uint64_t> writes_{0};
  std::thread thread_;
};

}  // namespace kq::web
