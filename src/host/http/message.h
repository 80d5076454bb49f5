// The host's plain view of an HTTP exchange, apart from any socket library:
// the request as parsed by the server and the reply the dispatcher gives
// back (values, moved between the server and the dispatcher on one thread),
// and the stream through which a long reply goes out while it is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/http/file_handle.h"
#include "host/metrics/metrics.h"
#include "host/text/address.h"

namespace kq::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The values of every header of that name (letter case ignored), in order.
std::vector<std::string_view> HeaderValues(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  HeaderList headers;
  IpAddress peer;  // the socket's peer
};

// What the counter did for a request, for the access log: nothing (not a
// counter request, or its statistics page), counted a new visitor, answered a
// known visitor of the day, counted the day's first visitor and cleared the
// visitors of earlier days, or refused it (no client address could be
// resolved, or the counter failed or was busy: nothing counted). In this
// order: a page whose includes come to several is logged with the last.
enum class VisitOutcome { kNone, kKnown, kRefused, kCounted, kFirstOfDay };
// "-", "counted", "known", "first-of-day", "refused".
std::string_view VisitOutcomeName(VisitOutcome outcome);
// The same outcome for the metrics.
constexpr metrics::Visit MetricsVisit(VisitOutcome outcome) {
  switch (outcome) {
    case VisitOutcome::kKnown:
      return metrics::Visit::kKnown;
    case VisitOutcome::kRefused:
      return metrics::Visit::kRefused;
    case VisitOutcome::kCounted:
      return metrics::Visit::kCounted;
    case VisitOutcome::kFirstOfDay:
      return metrics::Visit::kFirstOfDay;
    case VisitOutcome::kNone:
      break;
  }
  return metrics::Visit::kNone;
}

struct HttpReply {
  int status = 200;
  HeaderList headers;  // Content-Length excluded: see content_length
  std::string body;    // the bytes to send, unless `file` is open
  FileHandle file;     // a file to send whole instead of `body`
  // The length to announce. Set for every reply with a known length; unset
  // only for a HEAD reply whose length would need running the counter.
  std::optional<uint64_t> content_length;
  bool send_body = true;  // false for HEAD
  bool close = false;     // close the connection after this reply
  std::string client;     // the resolved client address, for the access log
  // What the counter did, for the access log.
  VisitOutcome outcome = VisitOutcome::kNone;
  metrics::Route route = metrics::Route::kOther;  // for the metrics
  // The reply went into the ReplyStream the dispatcher was given (finished,
  // or aborted); the stream holds it, and nothing of this value is sent.
  bool streamed = false;
};

// ReplyStream: where a component's long output goes while it is made,
// instead of being kept whole in memory. The calls come in this order: Begin
// once (the status and headers), Write any number of times (the body, in
// order), then Complete (the reply is whole) or Abort (the reply is given up:
// none of it is sent, and the client gets a 500 instead). Begin and Write
// return false, or throw Error(kHost), when the bytes cannot be taken; after
// that only Abort is called. The server makes one per GET and owns it (a
// PageSpool, page_spool.h); it is used on that request's thread only, while
// the dispatcher handles the request.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  virtual bool Begin(int status, const HeaderList& headers) = 0;
  virtual bool Write(std::string_view bytes) = 0;
  virtual void Complete() = 0;
  virtual void Abort() = 0;
};

// A fixed short page for a status (4xx, 5xx): no detail of the request or
// the failure in it. The reply has its Content-Type, Cache-Control and length.
HttpReply StatusReply(int status);

}  // namespace kq::web
