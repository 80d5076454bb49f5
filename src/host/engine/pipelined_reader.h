// PipelinedReader: a connection to one database of a database server, kept by
// one event-loop thread for one read-only statement, whose runs it sends
// without waiting for their answers: many runs in one send, their answers
// taken as they come. The thread watches Socket() for it (it never closes
// the socket; destroying the reader does) and calls it on that thread only:
//   Queue   a run of the statement, sent with the next Flush;
//   Flush   sends what was queued, with one sync; WantsWrite() is then true
//           while some of it could not be sent yet (call Flush again when
//           the socket takes more);
//   Readable the socket has something to read: takes it, and completes each
//           run answered, in the order queued (a run that shares the
//           statement of an earlier one of its Flush, with the same values,
//           with that one).
// A run is completed by its Done, with its first row (the statement's
// columns, as EngineStatement::Column gives them), with no row, or with an
// error. Each run is a statement of its own on the server, reading what was
// committed when it ran; but the runs of one Flush share its sync, so a run
// that fails fails the runs queued after it up to that Flush too (kBusy).
//
// A reader that lost its server, or could not send, is Broken(): it takes no
// more runs; its runs not answered are completed with an error by Readable
// or by Fail, and the owner drops it. Only Readable and Fail call a Done.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "host/core/error.h"
#include "host/core/value.h"

namespace kq::ado {

class PipelinedReader {
 public:
  // The first row, or null for none; or the error (row null then).
  using Done = std::function<void(const Error* error, const std::vector<Value>* row)>;

  virtual ~PipelinedReader() = default;

  virtual int Socket() const = 0;
  // False, keeping nothing, when the reader is broken, holds its most runs
  // not answered yet, or cannot send one of `params`.
  virtual bool Queue(const std::vector<Value>& params, Done done) = 0;
  virtual void Flush() = 0;
  virtual bool WantsWrite() const = 0;
  virtual void Readable() = 0;
  // Completes every run not answered with `error`, and breaks the reader.
  virtual void Fail(const Error& error) = 0;
  virtual bool Broken() const = 0;
  // Runs queued and not completed.
  virtual size_t InFlight() const = 0;
  // How long a run may wait for its answer before the owner gives up the
  // reader (failing its runs).
  virtual std::chrono::milliseconds Patience() const = 0;
};

}  // namespace kq::ado
