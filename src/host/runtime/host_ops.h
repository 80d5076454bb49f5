// The host operations one request gives a component: Request, Response,
// Server and Session (see host/component/webclass.h for what handlers rely on).
//
// All four are made per request (per attempt, for Response and Server) on
// the request's thread and used by that thread only; they live on the
// component runner's stack (component_runner.h) and outlive the component
// instance they serve.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/ado/provider.h"
#include "host/component/webclass.h"
#include "host/http/message.h"
#include "host/runtime/session_store.h"
#include "host/text/charset.h"

namespace kq::web {

// Request.ServerVariables: "remote_addr" (letter case ignored) is the client's
// canonical address text, "query_string" the query as sent; other keys give "".
class ClientRequest final : public HostRequest {
 public:
  explicit ClientRequest(std::string client_address, std::string query = {})
      : client_address_(std::move(client_address)), query_(std::move(query)) {}
  std::string ServerVariables(std::string_view key) const override;

 private:
  std::string client_address_;
  std::string query_;
};

// How many encoded bytes a response keeps before it streams (when it may).
inline constexpr size_t kStreamThreshold = 64 * 1024;

// Response: the handlers' text, encoded at each Write to the response's
// character set, GB2312 unless told otherwise (each value's text is whole
// characters; one that cannot be encoded fails that Write: charset.h), and
// kept until the request ends, so a failure leaves nothing
// sent and a re-run starts from nothing. Given a stream (a direct request of
// the counter URL), a long output goes into it as it is made: once the bytes
// kept pass kStreamThreshold, the stream is begun (status 200; the stream
// adds the reply's headers) and given every byte so far, and after that each
// further buffer-full, so memory stays bounded whatever the output's length.
// From then on a failure aborts the stream; Write throws Error(kHost) when the
// stream cannot take the bytes.
class ComponentResponse final : public HostResponse {
 public:
  ComponentResponse(const RegionalSettings& regional, ReplyStream* stream,
                    Charset charset = Charset::kGb2312)
      : regional_(regional), stream_(stream), charset_(charset) {}
  void Write(const Value& v) override;
  void End() override { ended_ = true; }
  bool Ended() const override { return ended_; }

  // The stream was begun: the reply is the stream's from here on.
  bool streaming() const { return streaming_; }
  // Sends the bytes still kept, when streaming; throws as Write does.
  void Flush();
  // The bytes kept: the whole reply body, when not streaming.
  std::string TakeBytes() { return std::move(bytes_); }

 private:
  void Send();

  const RegionalSettings& regional_;
  ReplyStream* stream_;  // null: the whole reply is kept
  Charset charset_;
  std::string bytes_;  // in charset_
  bool streaming_ = false;
  bool ended_ = false;
};

// Server: MapPath gives paths inside the component's physical folder;
// CreateObject makes data-access objects in the request's unit of work.
class ComponentServer final : public HostServer {
 public:
  ComponentServer(std::string folder, ado::Provider& provider,
                  std::shared_ptr<ado::Workspace> workspace)
      : folder_(std::move(folder)), provider_(provider), workspace_(std::move(workspace)) {}

  // "." (or "") is the folder itself; a relative path below it ("a/b" or
  // "a\b") is joined to it; anything that would leave it (absolute, "..",
  // a dot name) throws Error(kHost).
  std::string MapPath(std::string_view path) const override;
  ObjectRef CreateObject(std::string_view progid) override;

 private:
  std::string folder_;
  ado::Provider& provider_;
  std::shared_ptr<ado::Workspace> workspace_;
};

// Session: the caller's session, found from the request's cookies when the
// request begins, and started only when a handler first stores a value (a
// caller whose handlers store nothing gets no cookie). A session started by
// a deferred value is only an id in the store until it is used again, by
// this request or a later one with its cookie.
class RequestSession final : public HostSession {
 public:
  RequestSession(SessionStore& store, const std::vector<std::string_view>& cookie_ids,
                 SessionStore::TimePoint now);
  void Set(std::string_view key, ObjectRef object) override;
  ObjectRef Get(std::string_view key) const override;
  void SetDeferred(std::string_view key, const std::function<ObjectRef()>& make) override;

  // The Set-Cookie value when this request started a session.
  std::optional<std::string> NewCookie() const;

 private:
  // The session's values, made now when the session started deferred.
  SessionData* Data() const;

  SessionStore& store_;
  SessionStore::TimePoint now_;
  mutable std::shared_ptr<SessionData> data_;
  std::string new_id_;
  // The deferred value this request started its session with, while data_
  // is null.
  std::string deferred_key_;
  std::function<ObjectRef()> deferred_;
};

}  // namespace kq::web
