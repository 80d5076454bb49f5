// Connection: one client connection of the socket server (server.h): reads
// its requests, has the dispatcher make each one's plan and carries it out,
// and writes the replies, one at a time and in order.
//
// Threads: a connection belongs to its worker's thread, where it starts,
// reads, writes and ends (its destructor leaves the worker's lists). While a
// request's plan runs on a waiting or page thread (state kWaiting), that
// thread alone uses it (Dispatch: the dispatcher, the peer and the request
// line for a log line), and the worker's loop leaves it alone; the reply is
// posted back to the worker. No locks: the hand-over is the post.
// Errors: expected network events (end of stream, a reset, a timeout) stay
// error codes and just close the connection; an exception that escapes the
// dispatcher is logged and answered with 500 (503 for kBusy).
//
// A request, in the order of the calls: ReadNext waits for its first bytes
// (ReadIdle, OnIdleRead), ReadHeadBytes gathers its head, OnHeadBytes checks
// and parses it, OnHead turns it into an HttpRequest and has the dispatcher
// plan it (Dispatch: Dispatcher::Handle). CarryOut then sends the reply, or
// carries the plan out where it says: on a waiting or page thread
// (RunWaiting: Dispatcher::Resume), or on the worker's reader (ReadPageRow,
// worker_reads.h) and, once the row comes, on this thread again
// (PageRowRead: Dispatcher::AfterRead, which may hand the plan on to a
// waiting thread). SendReply writes the answer (connection_reply.cc):
// WriteReply for a reply in memory or a static file, SendSpooled for a long
// component output, both through SendFromFile for a file; the head is
// written by WriteResponseHead (framing.h). After it, ReadNext again, or
// LingeringClose. The phases (idle -> reading the head -> waiting -> writing
// -> idle ...) each have a deadline, a plain time point checked by the
// worker's sweep (Server::Sweep), so setting one costs no system call; a
// request waiting on another thread or its read has none.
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

#include "host/http/file_handle.h"
#include "host/http/message.h"
#include "host/net/worker.h"
#include "host/runtime/dispatcher.h"
#include "host/site/page_spool.h"

namespace kq::net {

class Server;

// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that its last reply is not lost to a reset.
inline constexpr std::chrono::milliseconds kLingerTime{2000};
// What an idle connection reads its next request's first bytes into: most
// heads fit, and a longer one is read on at once.
inline constexpr size_t kIdleRead = 1024;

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
  // Idle: reads the first bytes of the next request.
  void ReadIdle();
  void OnIdleRead(error_code ec, size_t n);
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
  // The dispatcher's reply from `run` (Handle, Resume or AfterRead, given
  // the spool a GET may use); an exception that escapes it is logged and
  // answered with 500.
  struct Dispatched {
    web::HttpReply reply;
    std::unique_ptr<web::PageSpool> spool;  // set when the reply went into it
  };
  template <class Run>
  Dispatched Dispatch(const web::HttpRequest& request, Run run);
  // After a step of the dispatcher: sends the reply, or carries the plan
  // out where it runs next.
  void CarryOut(web::HttpRequest request, Dispatched done,
                std::shared_ptr<web::Dispatcher::RequestPlan> plan, unsigned version, bool close);
  // Runs the rest of the plan on a waiting thread (a page thread: `page`),
  // then posts its reply back to this worker.
  void RunWaiting(web::HttpRequest request, std::shared_ptr<web::Dispatcher::RequestPlan> plan,
                  bool page, unsigned version, bool close);
  // Sends the read of the page row of a known visitor on the worker's
  // reader (worker_reads.h), doing nothing else meanwhile, then goes on
  // with the plan on this thread (PageRowRead).
  void ReadPageRow(web::HttpRequest request, std::shared_ptr<web::Dispatcher::RequestPlan> plan,
                   unsigned version, bool close);
  void PageRowRead(web::HttpRequest request, std::shared_ptr<web::Dispatcher::RequestPlan> plan,
                   web::Dispatcher::ReadEnd end, const std::vector<Value>* row, unsigned version,
                   bool close);

  // --- writing (connection_reply.cc)
  // Sends the dispatcher's reply, or the spooled one.
  void SendReply(web::HttpReply reply, std::unique_ptr<web::PageSpool> spool, bool is_head,
                 unsigned version, bool close);
  // Writes a reply held in memory or a static file.
  void WriteReply(web::HttpReply reply, unsigned version);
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
