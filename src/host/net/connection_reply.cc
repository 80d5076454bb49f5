// See connection.h: the writing of a connection's replies. Every reply's head
// is written by WriteResponseHead (framing.h); its body follows from memory,
// or from a file a piece at a time.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/logs/access_log.h"
#include "host/logs/log.h"
#include "host/metrics/metrics.h"
#include "host/net/connection.h"
#include "host/net/framing.h"
#include "host/net/server.h"

namespace kq::net {
namespace {

using web::HttpReply;
using web::StatusReply;

// The most of a file read and sent at once.
constexpr size_t kFilePiece = size_t{64} * 1024;

}  // namespace

void Connection::SendReply(HttpReply reply, std::unique_ptr<web::PageSpool> spool, bool is_head,
                           unsigned version, bool close) {
  if (close || Stops()) reply.close = true;
  if (spool && spool->finished()) return SendSpooled(std::move(spool), reply, version);
  if (spool) {
    // It failed after part of it was spooled: nothing of it went out, so the
    // client gets a plain 500 (the failure is logged).
    HttpReply failed = StatusReply(500);
    failed.client = reply.client;
    failed.outcome = reply.outcome;
    failed.route = reply.route;
    failed.close = reply.close;
    reply = std::move(failed);
  }
  if (is_head) reply.send_body = false;
  WriteReply(std::move(reply), version);
}

void Connection::WriteReply(HttpReply reply, unsigned version) {
  close_after_ = reply.close;
  log_client_ = reply.client.empty() ? FormatIpAddress(peer_) : reply.client;
  log_outcome_ = reply.outcome;
  log_route_ = reply.route;
  log_status_ = static_cast<unsigned>(reply.status);
  log_bytes_ = reply.send_body && reply.content_length ? *reply.content_length : 0;
  WriteResponseHead(head_, reply.status, reply.headers, reply.content_length, version, reply.close);
  state_ = State::kWriting;
  Arm(server_.config().write_timeout);
  if (reply.send_body && reply.file) {
    file_ = std::move(reply.file);
    return SendFromFile(reply.content_length.value_or(0));
  }
  // A reply held in memory, its head in the connection's own buffer (kept
  // from reply to reply).
  body_ = reply.send_body ? std::move(reply.body) : std::string();
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::buffer(body_)};
  asio::async_write(socket_, buffers,
                    [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
}

void Connection::SendSpooled(std::unique_ptr<web::PageSpool> spool, const HttpReply& reply,
                             unsigned version) {
  close_after_ = reply.close;
  log_client_ = reply.client.empty() ? FormatIpAddress(peer_) : reply.client;
  log_outcome_ = reply.outcome;
  log_route_ = reply.route;
  log_status_ = static_cast<unsigned>(spool->status());
  log_bytes_ = 0;
  WriteResponseHead(head_, spool->status(), spool->headers(), spool->size(), version, reply.close);
  spool_ = std::move(spool);
  state_ = State::kWriting;
  Arm(server_.config().page_send_timeout);
  SendFromFile(spool_->size());
}

void Connection::SendFromFile(uint64_t size) {
  file_size_ = size;
  piece_size_ = static_cast<size_t>(std::clamp<uint64_t>(size, 1, kFilePiece));
  piece_ = std::make_unique<char[]>(piece_size_);
  head_sent_ = 0;
  piece_begin_ = piece_end_ = 0;
  file_sent_ = 0;
  SendPiece();
}

void Connection::SendPiece() {
  if (piece_begin_ == piece_end_) {
    const uint64_t left = file_size_ - file_sent_;
    if (left == 0 && head_sent_ == head_.size()) return FileSent({});
    if (left > 0) {
      const int fd = spool_ ? spool_->file().get() : file_.get();
      const ssize_t n =
          ::pread(fd, piece_.get(), static_cast<size_t>(std::min<uint64_t>(piece_size_, left)),
                  static_cast<off_t>(file_sent_));
      if (n <= 0) {
        if (spool_) {
          server_.log().Line(web::RequestLogPrefix(web::LogLevel::kError, log_client_, log_head_) +
                             ": cannot read the spooled reply: " +
                             (n < 0 ? std::strerror(errno) : "it is shorter than it was"));
        }
        return FileSent(asio::error::broken_pipe);
      }
      piece_begin_ = 0;
      piece_end_ = static_cast<size_t>(n);
    }
  }
  // What is left of the head goes out together with the first piece.
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(head_) + head_sent_,
      asio::buffer(piece_.get() + piece_begin_, piece_end_ - piece_begin_)};
  socket_.async_write_some(buffers, [self = shared_from_this()](error_code ec, size_t n) {
    self->OnPieceWritten(ec, n);
  });
}

void Connection::OnPieceWritten(error_code ec, size_t n) {
  if (ec) return FileSent(ec);
  const size_t of_head = std::min(n, head_.size() - head_sent_);
  head_sent_ += of_head;
  piece_begin_ += n - of_head;
  file_sent_ += n - of_head;
  // A spooled page's client earns time by what it takes: n bytes at the
  // least rate allowed, never more than the timeout ahead. One that takes
  // less than that rate comes to its deadline, however often it takes a
  // little.
  if (spool_ && deadline_ != SteadyClock::time_point::max()) {
    const ServeConfig& config = server_.config();
    const auto earned = std::chrono::nanoseconds(uint64_t{n} * 1'000'000'000u /
                                                 std::max<uint64_t>(1, config.page_min_rate));
    deadline_ = std::min(SteadyClock::now() + config.page_send_timeout,
                         deadline_ + std::chrono::duration_cast<SteadyClock::duration>(earned));
  }
  SendPiece();
}

void Connection::FileSent(error_code ec) {
  if (!spool_) {
    file_ = web::FileHandle();
    piece_.reset();
    return OnWritten(ec);
  }
  Disarm();
  log_bytes_ = file_sent_;
  LogAccess(!ec ? "" : head_sent_ < head_.size() ? "(not sent)" : "(cut short)");
  spool_.reset();
  piece_.reset();
  page_slot_.Release();
  if (ec) return Close();
  if (close_after_) return LingeringClose();
  ReadNext();
}

void Connection::OnWritten(error_code ec) {
  Disarm();
  page_slot_.Release();
  LogAccess(ec ? "(not sent)" : "");
  if (ec) return Close();
  if (close_after_) return LingeringClose();
  ReadNext();
}

void Connection::LogAccess(std::string_view note) {
  metrics::CountReply(log_route_, static_cast<int>(log_status_), web::MetricsVisit(log_outcome_));
  if (!server_.logs_access()) return;
  web::AccessEntry entry;
  entry.time = arrived_;
  entry.client = log_client_;
  entry.request = log_head_;
  entry.status = log_status_;
  entry.bytes = log_bytes_;
  entry.milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_).count();
  entry.outcome = log_outcome_;
  entry.note = note;
  entry.referer = log_referer_;
  entry.user_agent = log_agent_;
  server_.AccessLine(worker_, entry);
}

void Connection::LingeringClose() {
  state_ = State::kClosing;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  Arm(kLingerTime);
  Linger();
}

void Connection::Linger() {
  if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
  socket_.async_read_some(asio::buffer(*drain_),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return self->Close();
                            self->Linger();
                          });
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  LeaveIdle();
  Disarm();
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace kq::net
