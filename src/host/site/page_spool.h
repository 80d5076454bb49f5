// PageSpool: the ReplyStream of one request (message.h), keeping a long reply
// aside in an unlinked temporary file while the dispatcher makes it, so the
// server can send it afterwards at the client's pace, with its length, and
// without holding the page in memory or the request's unit of work open.
//
// The file is made at Begin (O_TMPFILE in $TMPDIR, else /tmp; where the file
// system cannot do that, a named file removed at once), so no name of it is
// ever left behind, and it goes when the spool does. Begin and Write throw
// Error(kHost) when the file cannot be made or written (disk full), with the
// reason; the reply then fails like any other failure of the handlers.
//
// Used by one thread at a time: the request's thread while it is made, then
// the connection's.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/http/file_handle.h"
#include "host/http/message.h"

namespace kq::web {

class PageSpool final : public ReplyStream {
 public:
  bool Begin(int status, const HeaderList& headers) override;
  bool Write(std::string_view bytes) override;
  void Complete() override { finished_ = !aborted_; }
  void Abort() override { aborted_ = true; }

  // Begin was called (whether or not it could make the file).
  bool began() const { return began_; }
  // The reply is complete and may be sent.
  bool finished() const { return finished_; }
  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  // The body: `size` bytes from offset 0 of `file`.
  uint64_t size() const { return size_; }
  const FileHandle& file() const { return file_; }

 private:
  FileHandle file_;
  bool began_ = false;
  int status_ = 0;
  HeaderList headers_;
  uint64_t size_ = 0;
  bool finished_ = false;
  bool aborted_ = false;
};

}  // namespace kq::web
