// RaiseEvents: the order in which the host raises one request's events on a
// component instance (host/component/webclass.h). The component runner and the test
// host both run their requests through it.
#pragma once

#include <functional>

#include "host/component/webclass.h"

namespace kq::web {

// Raises the request's first event, `item`'s Respond, or Start when `item` is
// null; then, while the instance's NextItem is set and `response` has not
// ended, clears NextItem and raises that item's Respond. `after_start`, when
// given, runs once Start has returned, before any item it handed on to. A
// handler's exception passes through, ending the events.
void RaiseEvents(WebClass& instance, WebItem* item, const HostResponse& response,
                 const std::function<void()>& after_start = nullptr);

}  // namespace kq::web
