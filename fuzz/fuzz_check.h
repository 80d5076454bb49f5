// Require: the property check of the fuzz targets. A property that does not
// hold prints its name and aborts, which libFuzzer reports as a crash (and
// saves the input), and which fails the replay test of the ordinary suite.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace kq::fuzz {

inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property does not hold: %s\n", property);
  std::abort();
}

}  // namespace kq::fuzz
