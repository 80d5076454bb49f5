// Fuzz target: the session cookie parser and the store behind it
// (session_store.h, host_ops.h's RequestSession). The input is the Cookie
// header lines of a request, one per line; "@1" and "@2" in it stand for the
// ids of two sessions the store issued (so the fuzzer can reach them), "@3"
// for one that has idled out.
//
// Properties: every cookie value is a piece of one header line with no ';';
// the store finds exactly the live ids it issued
// and nothing else; a request finds the first live session named, or gets a
// new one (with a well-formed cookie) only when it stores a value; the store
// never holds more than its capacity.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "host/runtime/host_ops.h"
#include "host/runtime/session_store.h"

namespace {

using kq::fuzz::Require;
using namespace kq;
using namespace kq::web;

class Marker final : public kq::Object {
 public:
  explicit Marker(int n) : number(n) {}
  int number;
};

std::string Replaced(std::string_view input, const std::string (&ids)[3]) {
  std::string out;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '@' && i + 1 < input.size() && input[i + 1] >= '1' && input[i + 1] <= '3') {
      out += ids[input[i + 1] - '1'];
      ++i;
    } else {
      out += input[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  const SessionStore::TimePoint start{};
  SessionStore store(SessionStore::Options{3, std::chrono::seconds(60)});
  auto old = store.Create(start);  // idles out before the request
  auto one = store.Create(start + 50s);
  auto two = store.Create(start + 55s);
  one.data->Set("RST", std::make_shared<Marker>(1));
  two.data->Set("RST", std::make_shared<Marker>(2));
  const SessionStore::TimePoint now = start + 100s;
  const std::string ids[3] = {one.id, two.id, old.id};

  const std::string text =
      Replaced(std::string_view(reinterpret_cast<const char*>(data), size), ids);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
  }

  const std::vector<std::string_view> values = CookieValues(lines, kSessionCookieName);
  int first_live = 0;
  for (std::string_view value : values) {
    bool inside = false;
    for (std::string_view line : lines) {
      inside = inside || (value.data() >= line.data() &&
                          value.data() + value.size() <= line.data() + line.size());
    }
    Require(inside, "a cookie value is a piece of a header line");
    Require(value.find(';') == std::string_view::npos, "a cookie value holds no ';'");
    const int live = value == one.id ? 1 : value == two.id ? 2 : 0;
    if (first_live == 0) first_live = live;
  }

  RequestSession session(store, values, now);
  auto held = std::dynamic_pointer_cast<Marker>(session.Get("rst"));
  Require((held ? held->number : 0) == first_live, "the first live session named is found");
  Require(!session.NewCookie(), "no cookie before a value is stored");
  session.Set("RST", std::make_shared<Marker>(9));
  auto cookie = session.NewCookie();
  Require(cookie.has_value() == (first_live == 0), "a new session only when none was found");
  if (cookie) {
    const std::string prefix = std::string(kSessionCookieName) + "=";
    Require(cookie->starts_with(prefix) && cookie->size() > prefix.size() + 32,
            "a new cookie carries an id");
    const std::string id = cookie->substr(prefix.size(), 32);
    Require(store.Find(id, now) != nullptr, "the new id is live");
  }
  Require(store.Find(old.id, now) == nullptr, "an idle session is gone");
  Require(store.size() <= 3, "the store holds at most its capacity");
  return 0;
}
