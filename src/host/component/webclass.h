// WebClass: the base of a component the web host drives, and the host
// operations it may call.
//
// The host makes one instance per request and raises its events on one
// thread, one at a time: Start for a request that names no item, Respond of an
// item for a request naming it. After an event handler returns with NextItem
// set, the host clears NextItem and raises Respond of that item on the same
// instance, its variables intact. Response.End ends the response: later
// writes are dropped and NextItem is no longer followed. A handler's failure
// is an exception (kq::Error); the host catches it once and answers with its
// error response.
//
// The host operations are reached through Request(), Response(), Server() and
// Session(); they are valid for the duration of one request's events.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/core/clock.h"
#include "host/core/error.h"
#include "host/core/object.h"
#include "host/core/regional.h"
#include "host/core/value.h"

namespace kq {

class HostRequest {
 public:
  virtual ~HostRequest() = default;
  // "remote_addr" gives the client's address as text, "query_string" the
  // request URL's query as sent (after "?"); an unknown key gives "".
  virtual std::string ServerVariables(std::string_view key) const = 0;
};

class HostResponse {
 public:
  virtual ~HostResponse() = default;
  // Appends the value's text form (regional settings) to the response.
  virtual void Write(const Value& v) = 0;
  virtual void End() = 0;
  virtual bool Ended() const = 0;
};

class HostServer {
 public:
  virtual ~HostServer() = default;
  // The physical folder of a path relative to the served component; "."
  // gives the component's own folder, without a trailing separator;
  // Error(kHost) for a path that leaves that folder.
  virtual std::string MapPath(std::string_view path) const = 0;
  // A new object of the class registered under the ProgID; Error(kNotFound)
  // for an unknown one.
  virtual ObjectRef CreateObject(std::string_view progid) = 0;

  template <class T>
  std::shared_ptr<T> CreateObjectAs(std::string_view progid) {
    auto object = std::dynamic_pointer_cast<T>(CreateObject(progid));
    if (!object) throw Error(ErrorCode::kTypeMismatch, "Server.CreateObject", "unexpected class");
    return object;
  }
};

class HostSession {
 public:
  virtual ~HostSession() = default;
  // Stores an object by reference under the key, replacing any earlier one.
  virtual void Set(std::string_view key, ObjectRef object) = 0;
  // The object stored under the key, or null.
  virtual ObjectRef Get(std::string_view key) const = 0;
  // Stores under the key the object `make` gives, made when the key is
  // first read (by this request or a later one of the session), as Set would
  // have stored it; a host that keeps no such promise makes it at once.
  virtual void SetDeferred(std::string_view key, const std::function<ObjectRef()>& make) {
    Set(key, make());
  }

  template <class T>
  std::shared_ptr<T> GetAs(std::string_view key) const {
    return std::dynamic_pointer_cast<T>(Get(key));
  }
};

// Everything the host gives a component for one request.
struct HostContext {
  HostRequest* request = nullptr;
  HostResponse* response = nullptr;
  HostServer* server = nullptr;
  HostSession* session = nullptr;
  const RegionalSettings* regional = nullptr;
  const ClockReading* now = nullptr;  // the unit of work's one reading of the clock
  std::string name_in_url;            // the component's NameInURL, for URLFor
  std::string form;                   // the form asked for (ComponentInfo::forms); "": plain
  // Where a component's warnings go (the host's log); may be empty.
  std::function<void(std::string_view)> log;
};

class WebClass;

// A WebItem: a name and its Respond event.
struct WebItem {
  std::string name;
  std::function<void()> Respond;
};

class WebClass {
 public:
  virtual ~WebClass() = default;

  // Called by the host before the first event of the request.
  void Attach(const HostContext& context) { context_ = context; }

  // The class's Start event.
  virtual void Start() = 0;
  // The item named in a request, or null when the class has none by that name.
  virtual WebItem* FindItem(std::string_view name) = 0;

  // Set by a handler to have the host raise that item's Respond next.
  WebItem* NextItem = nullptr;

 protected:
  HostRequest& Request() const { return *context_.request; }
  HostResponse& Response() const { return *context_.response; }
  HostServer& Server() const { return *context_.server; }
  HostSession& Session() const { return *context_.session; }

  // The relative URL whose request raises Respond of the item.
  std::string URLFor(const WebItem& item) const {
    return context_.name_in_url + "?WCI=" + item.name;
  }

  // The form the answer is asked in ("" for the plain URL).
  const std::string& Form() const { return context_.form; }

  // Today and the current time of day: one reading per unit of work.
  Date Today() const { return context_.now->date(); }
  TimeOfDay Time() const { return context_.now->time(); }

  // The standard conversion of a value to text (empty gives "").
  std::string Text(const Value& v) const { return context_.regional->Text(v); }

  // A ratio as a percentage in the regional form ("33%").
  std::string FormatPercent(double ratio) const { return context_.regional->FormatPercent(ratio); }

  // A warning for the host's log (the component keeps no log of its own).
  void LogWarning(std::string_view message) const {
    if (context_.log) context_.log(message);
  }

 private:
  HostContext context_;
};

}  // namespace kq
