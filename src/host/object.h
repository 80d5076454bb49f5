// Object: the base of every object the host creates by ProgID
// (Server.CreateObject) and that a session can hold by reference.
#pragma once

#include <memory>

namespace kq {

class Object {
 public:
  virtual ~Object() = default;
};

using ObjectRef = std::shared_ptr<Object>;

}  // namespace kq
