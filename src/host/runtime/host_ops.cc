// See host_ops.h.
#include "host/runtime/host_ops.h"

#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/text/url_path.h"

namespace kq::web {

// Carries out the request, response, server and session calls a component makes. Output is encoded
// into a buffer that is kept whole or, past a threshold, passed on to a stream. Session values
// come from the first cookie id the store finds; failing that, the first value stored starts a
// session, whose id then makes the new cookie.
std::string ClientRequest::ServerVariables(std::string_view key) const {
  if (EqualsIgnoreCase(key, "remote_addr")) return client_address_;
  if (EqualsIgnoreCase(key, "query_string")) return query_;
  return std::string();
}

void ComponentResponse::Write(const Value& v) {
  if (ended_) return;
  AppendEncoded(charset_, regional_.Text(v), bytes_);
  // Strictly greater: exactly 65536 bytes are still kept. Without a stream the buffer just grows.
  if (stream_ && bytes_.size() > kStreamThreshold) Send();
}

void ComponentResponse::Flush() {
  // A reply that never began streaming stays in bytes_ for TakeBytes.
  if (streaming_ && !bytes_.empty()) Send();
}

void ComponentResponse::Send() {
  if (!streaming_) {
    // Set before Begin, so streaming() is true even when Begin fails and this throws.
    streaming_ = true;
    if (!stream_->Begin(200, {})) {
      throw Error(ErrorCode::kHost, "Response.Write", "the reply could not be kept");
    }
  }
  if (!stream_->Write(bytes_)) {
    throw Error(ErrorCode::kHost, "Response.Write", "the reply could not be kept");
  }
  bytes_.clear();
}

std::string ComponentServer::MapPath(std::string_view path) const {
  if (path.empty() || path == ".") return folder_;
  std::string relative(path);
  // Comes before the absolute check, so "\a" is refused like "/a"; "a\b" is parsed as "/a/b" and
  // gives folder_ + "/a/b".
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  auto parsed =
      relative.front() == '/' ? std::nullopt : ParseUrlPath(std::string(1, '/').append(relative));
  if (!parsed || relative.find('%') != std::string::npos) {
    throw Error(ErrorCode::kHost, "Server.MapPath", "the path leaves the component's folder");
  }
  std::string out = folder_;
  for (const std::string& segment : parsed->segments) out += "/" + segment;
  return out;
}

ObjectRef ComponentServer::CreateObject(std::string_view progid) {
  return provider_.CreateObject(progid, workspace_);
}

RequestSession::RequestSession(SessionStore& store, const std::vector<std::string_view>& cookie_ids,
                               SessionStore::TimePoint now)
    : store_(store), now_(now) {
  for (std::string_view id : cookie_ids) {
    data_ = store_.Find(id, now_);
    if (data_) break;
  }
}

SessionData* RequestSession::Data() const {
  if (!data_ && deferred_) {
    // Found again as the caller's next request would find it; a session
    // that left the store meanwhile stays this request's, as any does.
    data_ = store_.Find(new_id_, now_);
    if (!data_) {
      data_ = std::make_shared<SessionData>();
      data_->SetDeferred(deferred_key_, deferred_);
    }
  }
  return data_.get();
}

void RequestSession::Set(std::string_view key, ObjectRef object) {
  // Data() picks up a session this request started deferred, so no second id is created beside it.
  if (Data() == nullptr) {
    SessionStore::Created created = store_.Create(now_);
    new_id_ = std::move(created.id);
    data_ = std::move(created.data);
  }
  data_->Set(key, std::move(object));
}

void RequestSession::SetDeferred(std::string_view key, const std::function<ObjectRef()>& make) {
  if (data_ || deferred_) {
    if (SessionData* data = Data()) data->SetDeferred(key, make);
    return;
  }
  SessionStore::Created created = store_.CreateDeferred(now_, key, make);
  // Only the id, key and maker are kept; data_ stays null until a later Get, Set or SetDeferred
  // goes through Data().
  new_id_ = std::move(created.id);
  deferred_key_ = std::string(key);
  deferred_ = make;
}

ObjectRef RequestSession::Get(std::string_view key) const {
  SessionData* data = Data();
  return data ? data->Get(key) : nullptr;
}

std::optional<std::string> RequestSession::NewCookie() const {
  // Filled only where this request creates a session, so one found by cookie sends no new cookie.
  if (new_id_.empty()) return std::nullopt;
  return SessionCookie(new_id_);
}

}  // namespace kq::web
