// PgDeadline: a bound on a blocking libpq call. libpq's blocking calls
// (PQexec, PQgetResult, ...) wait for the server's answer with no end of
// their own; a database server that is frozen, or a link that still
// acknowledges what is sent but forwards nothing, would hold the calling
// thread for as long. While a PgDeadline is in scope, its connection's
// socket is shut down (shutdown(2), both ways) once the deadline passes:
// the call in progress then fails as on a lost connection (kBusy), and
// the connection is lost for whoever uses it next (it is reset, or
// dropped, as after any loss of its server).
//
// One thread of the process keeps the deadlines. The socket is the one the
// connection had when the deadline was set: nothing in its scope may make
// the connection anew (PQreset), or the number could name another file by
// then.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>

namespace kq::pg {

class PgDeadline {
 public:
  // No bound for a connection without a socket, or a zero `within`.
  // Never throws.
  PgDeadline(PGconn* conn, std::chrono::milliseconds within) noexcept;
  ~PgDeadline();
  PgDeadline(const PgDeadline&) = delete;
  PgDeadline& operator=(const PgDeadline&) = delete;

  // The deadline passed and the socket was shut down.
  bool Passed() const;

 private:
  uint64_t id_ = 0;  // 0: none set
};

}  // namespace kq::pg
