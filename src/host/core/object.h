// Object: the base of every object the host creates by ProgID
// (Server.CreateObject) and that a session can hold by reference; and
// ObjectVar, a variable that holds such an object by reference.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "host/core/error.h"

namespace kq {

class Object {
 public:
  virtual ~Object() = default;
};

using ObjectRef = std::shared_ptr<Object>;

// A reference variable: empty until set; using it while empty is
// Error(kClosed) ("object variable not set"), never a crash. Assigning releases the object
// held before without closing it.
template <class T>
class ObjectVar {
 public:
  ObjectVar() = default;
  ObjectVar(std::shared_ptr<T> p) : p_(std::move(p)) {}  // NOLINT(google-explicit-constructor)

  T* operator->() const { return &Get(); }
  T& operator*() const { return Get(); }
  // The default member of the object, e.g. a record set's field by name.
  decltype(auto) operator[](std::string_view name) const { return Get()[name]; }

  const std::shared_ptr<T>& ref() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T& Get() const {
    if (!p_) throw Error(ErrorCode::kClosed, "object", "object variable not set");
    return *p_;
  }
  std::shared_ptr<T> p_;
};

}  // namespace kq
