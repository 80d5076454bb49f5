// BackgroundCheck: the start-up check of the counter databases that serve
// left for after it listens. It checks them (CheckCounterDatabase, without
// beginning a write, so it never waits for a writer) one after another on
// one thread, or two with two CPUs or more, at the lowest priority (nice 19):
// the requests come first. Each connection it opens first takes a place
// among the server's open database connections (`room`), waiting while none
// is free. A busy file (kBusy) is tried again a few times, then logged as not
// checked and left usable: its requests will tell. Any other error refuses
// the counter: logged once, naming its folder and what is wrong, and its
// state kRefused (for /healthz); the other counters go on counting. The end
// is logged with the number refused.
//
// Threads: Start and Stop from one thread; StateOf from any. Stop (and the
// destructor) ends the threads once the check each one runs now ends.
// Nothing it meets is thrown to its owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/engine/engine.h"

namespace kq::checks {

class BackgroundCheck {
 public:
  enum class State { kUsable, kPending, kRefused };
  // One line for the server's log.
  using Log = std::function<void(const std::string& line)>;
  // A place for one more open database connection, held while the returned
  // pointer lives; null when none is free now.
  using Room = std::function<std::shared_ptr<const void>()>;

  // `files`: sorted, as FindCounterDatabases gives them; the ones to check
  // are files[first..]. `root`: the site folder, for the folder names.
  BackgroundCheck(std::shared_ptr<ado::Engine> engine, std::vector<std::filesystem::path> files,
                  size_t first, std::filesystem::path root, std::string password);
  ~BackgroundCheck();
  BackgroundCheck(const BackgroundCheck&) = delete;
  BackgroundCheck& operator=(const BackgroundCheck&) = delete;

  // The files, and of them those left to check.
  size_t Total() const { return files_.size(); }
  size_t Left() const { return files_.size() - first_; }
  // Starts the threads (once); nothing to do when none is left.
  void Start(Log log, Room room);
  void Stop();

  // kPending until the file's check ended, kRefused when it was refused;
  // kUsable for a file checked before listening, or one that is not in the
  // list. Thread-safe.
  State StateOf(const std::filesystem::path& file) const;

 private:
  void Run();
  // Sleeps for `time` or until Stop; false once stopped.
  bool Pause(std::chrono::milliseconds time);

  const std::shared_ptr<ado::Engine> engine_;
  const std::vector<std::filesystem::path> files_;
  const size_t first_;
  const std::filesystem::path root_;
  const std::string password_;
  Log log_;
  Room room_;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  size_t next_;                // the next file to check (under mutex_)
  size_t ended_ = 0;           // checks ended (under mutex_)
  size_t refused_ = 0;         // files refused (under mutex_)
  std::vector<State> states_;  // of each file (under mutex_)
  std::vector<std::thread> threads_;
};

}  // namespace kq::checks
