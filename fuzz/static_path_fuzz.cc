// Fuzz target: the static-path resolver: a request target split and decoded
// (url_path.h), then looked up in a real site on disk (site.h, fuzz_site.h:
// it holds a dot-file, component folders with their databases, a symlink to
// a database and one that leaves the site).
//
// Properties: a decoded path has no empty, dot-led, hidden-control or
// separator-holding segment and survives being %-encoded again; a query
// value is found or not without failing; a file found is a regular file
// inside the site whose real path has no hidden name and no component folder;
// a component folder found is inside the site and named KQ_Counter.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_site.h"
#include "host/site/site.h"
#include "host/text/url_path.h"

namespace {

using kq::fuzz::Require;
using namespace kq;
using namespace kq::web;

std::string Encoded(const UrlPath& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const std::string& segment : path.segments) {
    out += '/';
    for (char c : segment) {
      const auto u = static_cast<unsigned char>(c);
      if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
        out += c;
      } else {
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 15];
      }
    }
  }
  if (path.directory || out.empty()) out += '/';
  return out;
}

// Every name of a real path below the root passes the site's rules.
void CheckInside(const std::string& real, const std::string& root, bool component_last) {
  Require(real == root || real.starts_with(root + "/"), "the path lies inside the site");
  std::string_view rest = std::string_view(real).substr(std::min(real.size(), root.size() + 1));
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    Require(!IsHiddenName(name), "no hidden name on the real path");
    Require(!IsComponentFolder(name) || (last && component_last),
            "no component folder on the real path of a static file");
    rest = last ? std::string_view() : rest.substr(slash + 1);
  }
}

std::string FdPath(int fd) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  Require(n > 0, "an open file has a path");
  return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const Site& site = kq::fuzz::FuzzSite::Get().site();

  const Target split = SplitTarget(target);
  Require(split.path.find('?') == std::string_view::npos, "the path holds no '?'");
  (void)QueryValue(split.query, "WCI");

  auto path = ParseUrlPath(split.path);
  if (!path) return 0;
  for (const std::string& segment : path->segments) {
    Require(!segment.empty() && segment.front() != '.', "no empty or dot-led segment");
    for (char c : segment) {
      const auto u = static_cast<unsigned char>(c);
      Require(u >= 0x20 && u != 0x7F && c != '/' && c != '\\', "no control byte or separator");
    }
  }
  auto again = ParseUrlPath(Encoded(*path));
  Require(again && again->segments == path->segments && again->directory == path->directory,
          "a decoded path survives being encoded again");

  Site::Lookup found = site.Static(*path);
  if (found.kind == Site::Lookup::Kind::kFile) {
    struct stat st {};
    Require(::fstat(found.file.get(), &st) == 0 && S_ISREG(st.st_mode), "a file found is regular");
    Require(found.size == static_cast<uint64_t>(st.st_size), "the size is the file's");
    CheckInside(FdPath(found.file.get()), site.root(), false);
  }
  if (!path->segments.empty()) {
    std::vector<std::string> folder(path->segments.begin(), path->segments.end() - 1);
    if (auto component = site.ComponentFolder(folder)) {
      CheckInside(*component, site.root(), true);
      Require(component->ends_with("/KQ_Counter"), "a component folder is named KQ_Counter");
    }
  }
  return 0;
}
