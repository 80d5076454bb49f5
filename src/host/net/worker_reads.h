// WorkerReads: the readers of one worker (worker.h), one per database, each
// a connection whose runs go out without the thread waiting for their
// answers (host/ado/pipelined_reader.h). Its socket is watched by the
// worker's loop, only while runs are out; the runs queued during one turn of
// the loop go in one send, flushed by a handler posted to the loop, and each
// answer completes its run on the loop's thread. A reader that breaks, or
// whose runs get no answer for its Patience(), is dropped, its runs failed;
// the next run opens a new one (a reader that could not be opened is tried
// again after kRetryOpen, runs meanwhile not taken).
//
// Internal to the server; on the worker's thread only.
#pragma once

#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/ado/pipelined_reader.h"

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

  using Open = std::function<std::unique_ptr<ado::PipelinedReader>()>;
  // Queues a run on the reader of `database` (opened by `open` when there is
  // none); false, with `done` dropped, when it is not taken: the caller
  // reads otherwise. `done` is called later, never from here.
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

  boost::asio::io_context& ioc_;
  std::unordered_map<std::string, std::shared_ptr<Watched>> readers_;
  // The databases whose reader could not be opened, until when not to try.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> failed_;
};

}  // namespace kq::net
