// Concat: joins text pieces into one string, in order, with nothing between.
#pragma once

#include <string>
#include <string_view>

namespace kq {

template <class... Pieces>
std::string Concat(const Pieces&... pieces) {
  std::string out;
  out.reserve((std::string_view(pieces).size() + ...));
  (out.append(std::string_view(pieces)), ...);
  return out;
}

}  // namespace kq
