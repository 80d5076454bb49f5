/*
 * Queues runs on the loop's thread and brings their answers back to it without blocking. Read()
 * puts a run on an open reader and posts one Flush(); Flush() and OnReadable() lead to Watch(),
 * which arms the socket waits and the deadline that lead back to them. When there is no reader,
 * Read() hands the opening to a second thread, whose result returns through Opened(). The maps
 * belong to the loop's thread and need no lock, while the queue of openings is shared under a
 * mutex.
 */
#include "host/net/worker_reads.h"

#include <system_error>
#include <utility>

namespace kq::net {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// Held by shared_ptr in the handlers too, so it can outlive its place in readers_; a handler that
// runs after Drop() learns of it from the dropped flag.
struct WorkerReads::Watched {
  Watched(asio::io_context& ioc, std::unique_ptr<ado::PipelinedReader> r, std::string database)
      : reader(std::move(r)), socket(ioc), patience(ioc), database(std::move(database)) {}
  std::unique_ptr<ado::PipelinedReader> reader;
  asio::posix::stream_descriptor socket;  // the reader's, never closed here
  asio::steady_timer patience;
  std::string database;
  SteadyClock::time_point progress;  // of the last answer, or the first run out since none was
  bool dropped = false;
  // This flag and the three below are true while their handler is outstanding, so that none is
  // started twice.
  bool flush_posted = false;
  bool reading = false;
  bool writing = false;
  bool timing = false;
};

WorkerReads::~WorkerReads() {
  {
    // Under the mutex, so that the opening thread cannot miss the change between testing alive and
    // going to sleep.
    std::lock_guard lock(opener_->mutex);
    opener_->alive = false;
    opener_->asked.clear();
  }
  opener_->wake.notify_one();
  // An opening in progress ends within the engine's own bounds.
  if (opening_thread_.joinable()) opening_thread_.join();
  // The loop has ended: the runs out are dropped with their readers, their
  // callers with them.
  for (auto& [database, watched] : readers_) {
    watched->dropped = true;
    (void)watched->socket.release();  // the reader closes it
    // cancel() may throw, and an exception leaving a destructor would end the program.
    try {
      watched->patience.cancel();
    } catch (...) {
    }
  }
}

bool WorkerReads::Read(const std::string& database, const Open& open,
                       const std::vector<Value>& params, ado::PipelinedReader::Done done) {
  std::shared_ptr<Watched> watched;
  if (auto it = readers_.find(database); it != readers_.end()) {
    watched = it->second;
  } else {
    // Openings count as readers: with 60 open and 4 on their way, a 65th database is refused.
    if (opening_.contains(database) || readers_.size() + opening_.size() >= kMaxReaders) {
      return false;
    }
    const auto now = SteadyClock::now();
    if (auto failed = failed_.find(database); failed != failed_.end()) {
      if (now < failed->second) return false;
      failed_.erase(failed);
    }
    if (!opening_thread_.joinable()) {
      try {
        opening_thread_ = std::thread([this] { Opening(); });
      } catch (const std::system_error&) {
        return false;  // no thread to be had now: the caller reads otherwise
      }
    }
    // Marked only once there is a thread to serve it; otherwise the database would stay in
    // opening_ and be refused from then on.
    opening_.insert(database);
    {
      std::lock_guard lock(opener_->mutex);
      opener_->asked.emplace_back(database, open);
    }
    opener_->wake.notify_one();
    return false;
  }
  const bool idle = watched->reader->InFlight() == 0;
  if (!watched->reader->Queue(params, std::move(done))) {
    if (watched->reader->Broken()) {
      Drop(watched, Error(ErrorCode::kBusy, "PostgreSQL", "the reader lost its server"));
    }
    return false;
  }
  // Runs added behind others leave progress alone, or a steady flow of them would keep putting off
  // the deadline of a silent server.
  if (idle) watched->progress = SteadyClock::now();
  if (!watched->flush_posted) {
    // After the handlers this turn of the loop has made ready: their runs go
    // in the same send.
    watched->flush_posted = true;
    asio::post(ioc_, [this, watched] {
      watched->flush_posted = false;
      if (!watched->dropped) Flush(watched);
    });
  }
  return true;
}

void WorkerReads::Opening() {
  const std::shared_ptr<Opener> opener = opener_;
  std::unique_lock lock(opener->mutex);
  for (;;) {
    opener->wake.wait(lock, [&] { return !opener->alive || !opener->asked.empty(); });
    if (!opener->alive) return;
    auto [database, open] = std::move(opener->asked.front());
    opener->asked.pop_front();
    // open() may block, and Read() needs this mutex on the loop's thread.
    lock.unlock();
    // Held for the handler below; one that never runs drops the reader.
    auto reader = std::make_shared<std::unique_ptr<ado::PipelinedReader>>();
    try {
      *reader = open();
    } catch (...) {
      reader->reset();
    }
    lock.lock();
    if (!opener->alive) return;  // the reader closes here
    // opener is captured so that alive can be tested before the WorkerReads is touched, which may
    // be gone by then.
    asio::post(ioc_, [this, opener, database = std::move(database), reader] {
      if (opener->alive) Opened(database, std::move(*reader));
    });
  }
}

void WorkerReads::Opened(const std::string& database,
                         std::unique_ptr<ado::PipelinedReader> reader) {
  opening_.erase(database);
  std::shared_ptr<Watched> watched;
  try {
    if (reader != nullptr) {
      watched = std::make_shared<Watched>(ioc_, std::move(reader), database);
      watched->socket.assign(watched->reader->Socket());
    }
  } catch (...) {
    // The descriptor belongs to the reader; without the release both would close it.
    if (watched != nullptr && watched->socket.is_open()) (void)watched->socket.release();
    watched.reset();
  }
  if (watched == nullptr) {
    // Keeps the map at 64 entries at most; the price is that some databases may be tried again
    // early.
    if (failed_.size() >= kMaxReaders) failed_.clear();
    failed_[database] = SteadyClock::now() + kRetryOpen;
    return;
  }
  readers_.emplace(database, watched);
}

void WorkerReads::Flush(const std::shared_ptr<Watched>& watched) {
  watched->reader->Flush();
  Watch(watched);
}

void WorkerReads::OnReadable(const std::shared_ptr<Watched>& watched) {
  const size_t before = watched->reader->InFlight();
  // Completes the runs answered: their callers may queue runs again.
  watched->reader->Readable();
  // A callback may have called Read(), which drops a reader it finds broken.
  if (watched->dropped) return;
  if (watched->reader->InFlight() < before) watched->progress = SteadyClock::now();
  Watch(watched);
}

void WorkerReads::Watch(const std::shared_ptr<Watched>& watched) {
  ado::PipelinedReader& reader = *watched->reader;
  if (reader.Broken()) {
    return Drop(watched, Error(ErrorCode::kBusy, "PostgreSQL", "the reader lost its server"));
  }
  const bool out = reader.InFlight() > 0;
  if (out && !watched->reading) {
    watched->reading = true;
    watched->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, watched](const boost::system::error_code& ec) {
                                 watched->reading = false;
                                 if (!ec && !watched->dropped) OnReadable(watched);
                               });
  }
  if (reader.WantsWrite() && !watched->writing) {
    watched->writing = true;
    watched->socket.async_wait(asio::posix::stream_descriptor::wait_write,
                               [this, watched](const boost::system::error_code& ec) {
                                 watched->writing = false;
                                 if (!ec && !watched->dropped) Flush(watched);
                               });
  }
  if (out && !watched->timing) {
    watched->timing = true;
    // Counted from progress, not from now, so that arming the timer again grants no extra time.
    watched->patience.expires_at(watched->progress + reader.Patience());
    watched->patience.async_wait([this, watched](const boost::system::error_code& ec) {
      watched->timing = false;
      if (ec || watched->dropped) return;
      if (watched->reader->InFlight() == 0) return;
      // Progress may have moved while the timer ran. With a patience of 5 s and progress moved
      // from 0 to 3 s, it fires at 5, finds 2 s gone, and Watch() arms it for 8.
      if (SteadyClock::now() - watched->progress >= watched->reader->Patience()) {
        return Drop(watched, Error(ErrorCode::kBusy, "PostgreSQL",
                                   "the PostgreSQL server did not answer in time"));
      }
      Watch(watched);
    });
  } else if (!out && watched->timing) {
    // Nothing keeps the loop running while no run is out.
    watched->patience.cancel();
  }
}

void WorkerReads::Drop(const std::shared_ptr<Watched>& watched, const Error& why) {
  if (watched->dropped) return;
  watched->dropped = true;
  if (auto it = readers_.find(watched->database); it != readers_.end() && it->second == watched) {
    readers_.erase(it);
  }
  (void)watched->socket.release();
  watched->patience.cancel();
  // Posted because Drop() can run inside Read(), whose caller must not be called back from there;
  // the capture keeps the reader alive until its runs have failed.
  asio::post(ioc_, [watched, why] { watched->reader->Fail(why); });
}

}  // namespace kq::net
