// Connection: one client connection of the socket server (server.h). It lives
// on its worker's thread only, so it needs no locks; it goes idle -> reading
// the head -> (dispatch) -> writing -> idle ..., with a deadline bounding each
// phase. The deadlines are plain time points, checked by the worker's sweep
// (Server::Sweep), so setting one costs no system call. Expected network
// events (end of stream, a reset, a timeout) stay error codes here and just
// close the connection.
//
// A request, in the order of the calls: ReadNext waits for its first bytes
// (WaitIdle, OnReadable), ReadHeadBytes gathers its head, OnHeadBytes checks
// and parses it, OnHead turns it into an HttpRequest and hands it to the
// dispatcher (Dispatch: Dispatcher::Handle). A request the dispatcher defers
// goes to a waiting or page thread (Resume: Dispatcher::Resume); one that
// awaits its page row read is sent on the worker's reader (Await,
// worker_reads.h) and finished on the worker's thread when the answer comes
// (Awaited: Dispatcher::Finish), which may defer it in turn (Proceed). Reply then
// writes the answer (connection_reply.cc): Answer for a reply in memory or a
// static file, SendSpooled for a long component output, both through
// SendFromFile for a file; the head is written by WriteResponseHead
// (framing.h). After it, ReadNext again, or LingeringClose.
//
// Internal to the server.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/net/worker.h"
#include "host/web/dispatcher.h"
#include "host/web/file_handle.h"
#include "host/web/message.h"
#include "host/web/page_spool.h"

namespace kq::net {

class Server;

// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that its last reply is not lost to a reset.
inline constexpr std::chrono::milliseconds kLingerTime{2000};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, Worker& worker, tcp::socket socket, const IpAddress& peer,
             const std::optional<AddressKey>& claim);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // The server is stopping: an idle connection closes now, a busy one after
  // its reply; one that has received a request (the next, pipelined or
  // not) answers it first.
  void Shutdown();
  // Called by the sweep: a connection whose phase ran out of time closes its
  // socket, so whatever is pending completes with an error.
  void CheckDeadline(SteadyClock::time_point now);
  // Closes an idle connection to make room for a new one.
  void Evict() { Close(); }

 private:
  using error_code = boost::beast::error_code;
  enum class State { kIdle, kReading, kWaiting, kWriting, kClosing, kClosed };

  // --- reading (connection.cc)
  // Bytes of a request have come: held after the last head read, or waiting
  // in the socket.
  bool Received();
  // The server is stopping and nothing more has come: the reply being made
  // is the last.
  bool Stops();
  void ReadNext();
  // Idle: waits for the socket to become readable, then reads what came.
  void WaitIdle();
  void OnReadable(error_code ec);
  // Joins or leaves the worker's list of idle connections.
  void JoinIdle();
  void LeaveIdle();
  void ReadHead();
  void ReadHeadBytes();
  void OnRead(error_code ec, size_t n);
  void OnHeadBytes(error_code ec, size_t head_size);
  void OnHead(error_code ec);
  // Answers a head that cannot be dispatched, and closes.
  void Refuse(int status);
  // The dispatcher's reply from `run` (Handle or Resume, given the spool a
  // GET may use); an exception that escapes it is logged and answered with
  // 500.
  struct Dispatched {
    web::HttpReply reply;
    std::unique_ptr<web::PageSpool> spool;  // set when the reply went into it
  };
  template <class Run>
  Dispatched Dispatch(const web::HttpRequest& request, Run run);
  void Resume(web::HttpRequest request, std::shared_ptr<web::Dispatcher::Deferred> deferred,
              bool page, unsigned version, bool close);
  // After the dispatcher's first answer: replies, or resumes a deferred
  // request, or awaits the worker's reader for it.
  void Proceed(web::HttpRequest request, Dispatched done,
               std::shared_ptr<web::Dispatcher::Deferred> deferred,
               std::shared_ptr<web::Dispatcher::Awaiting> awaiting, unsigned version, bool close);
  // Awaits the read of the page row of a known visitor on the worker's
  // reader (worker_reads.h), doing nothing else meanwhile, then finishes
  // the request on this thread (Dispatcher::Finish).
  void Await(web::HttpRequest request, std::shared_ptr<web::Dispatcher::Awaiting> awaiting,
             unsigned version, bool close);
  void Awaited(web::HttpRequest request, std::shared_ptr<web::Dispatcher::Awaiting> awaiting,
               web::Dispatcher::ReadEnd end, const std::vector<Value>* row, unsigned version,
               bool close);

  // --- writing (connection_reply.cc)
  // Sends the dispatcher's reply, or the spooled one.
  void Reply(web::HttpReply reply, std::unique_ptr<web::PageSpool> spool, bool is_head,
             unsigned version, bool close);
  void Answer(web::HttpReply reply, unsigned version);
  // Sends a complete spooled reply: the head, then the file at the client's
  // pace (page_min_rate, page_send_timeout).
  void SendSpooled(std::unique_ptr<web::PageSpool> spool, const web::HttpReply& reply,
                   unsigned version);
  // Sends head_, then `size` bytes of the file being sent (spool_, else
  // file_), a piece at a time (SendPiece, OnPieceWritten), then FileSent.
  void SendFromFile(uint64_t size);
  void SendPiece();
  void OnPieceWritten(error_code ec, size_t n);
  void FileSent(error_code ec);
  void OnWritten(error_code ec);
  void LogAccess(std::string_view note);
  void LingeringClose();
  void Linger();
  void Close();
  void Arm(std::chrono::milliseconds after);
  void Disarm();

  Server& server_;
  Worker& worker_;
  std::list<Connection*>::iterator listed_;
  std::optional<std::list<Connection*>::iterator> idle_listed_;
  SteadyClock::time_point idle_since_;
  std::optional<AddressKey> claim_;
  tcp::socket socket_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
  std::unique_ptr<std::array<char, 4096>> drain_;  // only while lingering
  std::string head_;                               // the head of the reply being written
  std::string body_;                               // its body, when it is held in memory
  IpAddress peer_;
  State state_ = State::kIdle;
  bool close_after_ = false;
  bool fresh_ = true;  // nothing received yet

  // The page this connection makes or sends.
  PageSlot page_slot_;
  std::unique_ptr<web::PageSpool> spool_;
  // A file being sent, and where its sending is.
  web::FileHandle file_;  // a static file (when spool_ is not set)
  std::unique_ptr<char[]> piece_;
  size_t piece_size_ = 0;
  size_t head_sent_ = 0;
  size_t piece_begin_ = 0;
  size_t piece_end_ = 0;
  uint64_t file_size_ = 0;
  uint64_t file_sent_ = 0;

  // For the access log line of the request being answered.
  SteadyClock::time_point started_;
  std::chrono::system_clock::time_point arrived_;
  std::string log_head_;
  std::string log_client_;
  std::string log_referer_;  // combined format only
  std::string log_agent_;
  unsigned log_status_ = 0;
  uint64_t log_bytes_ = 0;
  web::VisitOutcome log_outcome_ = web::VisitOutcome::kNone;
  metrics::Route log_route_ = metrics::Route::kOther;
};

}  // namespace kq::net
