// WorkerReads: the readers of one worker (worker.h), one per database, each
// a connection whose runs go out without the thread waiting for their
// answers (host/engine/pipelined_reader.h). Its socket is watched by the
// worker's loop, only while runs are out; the runs queued during one turn of
// the loop go in one send, flushed by a handler posted to the loop, and each
// answer completes its run on the loop's thread. A reader that breaks, or
// whose runs get no answer for its Patience(), is dropped, its runs failed;
// the next run asks for a new one. A reader is opened by a thread of the
// worker's reads, not by the loop, whose requests (static files too) would
// wait meanwhile for the database server: the runs for a database whose
// reader is being opened are not taken, nor are they after it could not be
// opened, until kRetryOpen has passed.
//
// Internal to the server; on the worker's thread only (the opening thread
// aside).
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/engine/pipelined_reader.h"

namespace kq::net {

class WorkerReads {
 public:
  // Readers of one worker at most (databases read at once); a run for one
  // more is not taken.
  static constexpr size_t kMaxReaders = 64;
  static constexpr std::chrono::milliseconds kRetryOpen{1000};

  explicit WorkerReads(boost::asio::io_context& ioc) : ioc_(ioc) {}
  ~WorkerReads();
  WorkerReads(const WorkerReads&) = delete;
  WorkerReads& operator=(const WorkerReads&) = delete;

  // Called on the opening thread: it holds what it uses.
  using Open = std::function<std::unique_ptr<ado::PipelinedReader>()>;
  // Queues a run on the reader of `database` (asks for one, opened by `open`,
  // when there is none); false, with `done` dropped, when it is not taken:
  // the caller reads otherwise. `done` is called later, never from here.
  bool Read(const std::string& database, const Open& open, const std::vector<Value>& params,
            ado::PipelinedReader::Done done);

 private:
  struct Watched;
  void Flush(const std::shared_ptr<Watched>& watched);
  void OnReadable(const std::shared_ptr<Watched>& watched);
  // Waits for what the reader wants next, or drops it when it broke.
  void Watch(const std::shared_ptr<Watched>& watched);
  // Forgets the reader and gives up its socket; its runs fail, from a
  // handler of their own.
  void Drop(const std::shared_ptr<Watched>& watched, const Error& why);

  // On the loop: a reader opened (null: it could not be).
  void Opened(const std::string& database, std::unique_ptr<ado::PipelinedReader> reader);
  void Opening();  // the opening thread

  boost::asio::io_context& ioc_;
  std::unordered_map<std::string, std::shared_ptr<Watched>> readers_;
  std::unordered_set<std::string> opening_;  // asked of the opening thread
  // Shared with the opening thread; `alive` until the destructor.
  struct Opener {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<std::string, Open>> asked;
    bool alive = true;
  };
  std::shared_ptr<Opener> opener_ = std::make_shared<Opener>();
  std::thread opening_thread_;  // started at the first ask
  // The databases whose reader could not be opened, until when not to try.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> failed_;
};

}  // namespace kq::net
