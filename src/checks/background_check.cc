#include "checks/background_check.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "checks/counter_files.h"
#include "host/core/error.h"

namespace kq::checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A busy file is tried again this often, this long apart.
constexpr int kBusyTries = 5;
constexpr auto kBusyPause = 200ms;
// How often a check waiting for a free connection looks again.
constexpr auto kRoomPause = 50ms;

// A site of thousands of counters has a key to derive for each, tens of
// milliseconds of a CPU: at most two threads, so the requests keep the rest.
size_t Threads(size_t files) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::min<size_t>(files, usable >= 2 ? 2 : 1);
}

}  // namespace

BackgroundCheck::BackgroundCheck(std::shared_ptr<ado::Engine> engine, std::vector<fs::path> files,
                                 size_t first, fs::path root, std::string password)
    : engine_(std::move(engine)),
      files_(std::move(files)),
      first_(std::min(first, files_.size())),
      root_(std::move(root)),
      password_(std::move(password)),
      next_(first_),
      states_(files_.size(), State::kUsable) {
  std::fill(states_.begin() + static_cast<std::ptrdiff_t>(first_), states_.end(), State::kPending);
}

BackgroundCheck::~BackgroundCheck() { Stop(); }

void BackgroundCheck::Start(Log log, Room room) {
  if (!threads_.empty() || Left() == 0) return;
  log_ = std::move(log);
  room_ = std::move(room);
  for (size_t t = Threads(Left()); t > 0; --t) threads_.emplace_back([this] { Run(); });
}

void BackgroundCheck::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

BackgroundCheck::State BackgroundCheck::StateOf(const fs::path& file) const {
  const auto it = std::lower_bound(files_.begin(), files_.end(), file);
  if (it == files_.end() || *it != file) return State::kUsable;
  std::lock_guard lock(mutex_);
  return states_[static_cast<size_t>(it - files_.begin())];
}

bool BackgroundCheck::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !stopping_.wait_for(lock, time, [this] { return stop_; });
}

// A site of thousands of counters: a key to derive for each, tens of
// milliseconds of a CPU. A wrong password found here does not stop the
// server: the counter refused fails at its open whenever it is asked for,
// as its requests do.
void BackgroundCheck::Run() {
  // This thread only: on Linux a thread's nice value is its own.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  for (;;) {
    size_t i = 0;
    {
      std::lock_guard lock(mutex_);
      if (stop_ || next_ >= files_.size()) return;
      i = next_++;
    }
    const std::string folder = CounterFolderName(root_, files_[i]);
    State state = State::kUsable;
    for (int tried = 1;; ++tried) {
      std::shared_ptr<const void> place;
      while (room_ && (place = room_()) == nullptr) {
        if (!Pause(kRoomPause)) return;
      }
      try {
        CheckCounterDatabase(*engine_, files_[i], password_, /*begin_write=*/false);
      } catch (const std::exception& e) {
        const auto* error = dynamic_cast<const Error*>(&e);
        if (error != nullptr && error->code() == ErrorCode::kBusy) {
          if (tried < kBusyTries) {
            place.reset();
            if (!Pause(kBusyPause)) return;
            continue;
          }
          log_("start-up check: the counter " + folder + " could not be checked (" + e.what() +
               "); its requests will tell");
          break;
        }
        state = State::kRefused;
        log_("start-up check: the counter " + folder + " is refused: " + e.what() +
             "; its requests fail until that is fixed, the other counters count");
      }
      break;
    }
    bool last = false;
    size_t refused = 0;
    {
      std::lock_guard lock(mutex_);
      states_[i] = state;
      if (state == State::kRefused) ++refused_;
      refused = refused_;
      last = ++ended_ == Left();
    }
    if (last) {
      const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - made_);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
      log_("start-up check: the other " + std::to_string(Left()) +
           " counter databases were checked in the background in " + seconds + " s: " +
           (refused == 0 ? std::string("every one is usable")
                         : std::to_string(refused) + " refused (see above)"));
    }
  }
}

}  // namespace kq::checks
