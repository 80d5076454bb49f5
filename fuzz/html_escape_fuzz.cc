// Fuzz target: the HTML escaper (html_escape.h) on any bytes.
//
// Properties: the output holds none of < > " ' and every & in it starts one
// of the five entities; unescaping gives the input back; any other byte,
// "/" and NUL included, passes unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "host/text/html_escape.h"

namespace {

using kq::fuzz::Require;

constexpr std::array<std::pair<std::string_view, char>, 5> kEntities = {
    {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = kq::EscapeHtml(input);
  Require(out.find_first_of("<>\"'") == std::string::npos, "no markup character is left");
  std::string back;
  for (size_t i = 0; i < out.size();) {
    if (out[i] != '&') {
      back += out[i++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (std::string_view(out).substr(i, entity.size()) == entity) {
        back += c;
        i += entity.size();
        known = true;
        break;
      }
    }
    Require(known, "every & starts an entity");
  }
  Require(back == input, "unescaping gives the input back");
  return 0;
}
