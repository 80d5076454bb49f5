// See events.h.
#include "host/runtime/events.h"

namespace kq::web {

// Runs chained items in a loop rather than by nested calls, clearing NextItem before each Respond
// so that a handler can set it again.
void RaiseEvents(WebClass& instance, WebItem* item, const HostResponse& response,
                 const std::function<void()>& after_start) {
  if (item) {
    item->Respond();
  } else {
    instance.Start();
    if (after_start) after_start();
  }
  while (instance.NextItem && !response.Ended()) {
    WebItem* next = instance.NextItem;
    instance.NextItem = nullptr;
    next->Respond();
  }
}

}  // namespace kq::web
