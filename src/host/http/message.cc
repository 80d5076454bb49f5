// See message.h.
#include "host/http/message.h"

#include "host/core/ascii.h"
#include "host/text/url_path.h"

namespace kq::web {
namespace {

// The text goes only into the page's title and heading; the server takes the status line's phrase
// from Beast. The views point at literals, so they never dangle.
std::string_view Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    // A status not listed still gets a page: 403 would be titled "403 Error".
    default:
      return "Error";
  }
}

}  // namespace

// The views point into the strings of `headers`, so the list must outlive them unchanged. A
// repeated header gives one entry per occurrence, no match an empty vector.
std::vector<std::string_view> HeaderValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) out.push_back(value);
  }
  return out;
}

HttpReply StatusReply(int status) {
  HttpReply reply;
  reply.status = status;
  std::string title = std::to_string(status) + " " + std::string(Reason(status));
  reply.body = "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><h1>" + title +
               "</h1></body></html>\n";
  // Taken while the body is whole: for HEAD the server clears the body but still announces this
  // length.
  reply.content_length = reply.body.size();
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  return reply;
}

std::string_view VisitOutcomeName(VisitOutcome outcome) {
  switch (outcome) {
    case VisitOutcome::kCounted:
      return "counted";
    case VisitOutcome::kKnown:
      return "known";
    case VisitOutcome::kFirstOfDay:
      return "first-of-day";
    case VisitOutcome::kRefused:
      return "refused";
    case VisitOutcome::kNone:
      break;
  }
  // Reached by kNone and by a value outside the enum.
  return "-";
}

}  // namespace kq::web
