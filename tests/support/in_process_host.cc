/*
 * Runs one request on a component inside a single unit of work. Run builds the request, response,
 * server and session on its stack, attaches them to the component through a HostContext, raises
 * the events, then commits. The context points at these locals, so it is valid only during the
 * call.
 */
#include "support/in_process_host.h"

#include "host/ado/workspace.h"
#include "host/runtime/events.h"
#include "host/runtime/host_ops.h"

namespace kq::testing {
InProcessHost::Result InProcessHost::Run(WebClass& component, std::string_view item,
                                         const std::string& remote_addr, Instant now,
                                         ado::AccessMode mode,
                                         const std::function<void(ado::Workspace&)>& before) {
  Result result;
  auto workspace = provider_.BeginWork(mode);
  web::ClientRequest request(remote_addr);
  web::ComponentResponse response(provider_.regional(), nullptr, Charset::kUtf8);
  web::ComponentServer server(folder_.string(), provider_, workspace);
  // Wraps the host's own map, so values set in one Run are there in the next.
  MapSession session(session_values_);
  HostContext context;
  context.request = &request;
  context.response = &response;
  context.server = &server;
  context.session = &session;
  context.regional = &provider_.regional();
  const ClockReading reading(now);
  context.now = &reading;
  context.name_in_url = "Default";
  context.log = [&result](std::string_view w) { result.warnings.emplace_back(w); };
  component.Attach(context);
  component.NextItem = nullptr;
  try {
    if (before) {
      const auto entered = workspace->Enter("host");
      before(*workspace);
    }
    // Stays null for an empty item, which raises Start.
    WebItem* found = nullptr;
    if (!item.empty()) {
      found = component.FindItem(item);
      if (found == nullptr) throw Error(ErrorCode::kNotFound, "host", "no such item");
    }
    web::RaiseEvents(component, found, response);
    // Inside the try, so a failing commit is rolled back and reported like a failing event.
    workspace->Commit();
  } catch (const Error& e) {
    workspace->Rollback();
    result.error = e.code();
    result.error_message = e.what();
  }
  result.body = response.TakeBytes();
  result.ended = response.Ended();
  return result;
}

}  // namespace kq::testing
