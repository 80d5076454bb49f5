// Site: the served folder on disk and what of it may be served.
//
// Static lookups refuse (kNotFound, all alike) every path with a hidden name
// (dot-files, the counter database and its side files) or a component folder
// in it, anything that does not exist or is neither a regular file nor a
// folder, and anything whose real path (symlinks followed) leaves the root or
// has a hidden name or component folder in it. A folder asked for without
// the trailing "/" gives kRedirect; with it, its first index page
// (index.html, index.htm, default.html, default.htm) or kNotFound.
//
// Immutable after construction; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/file_handle.h"
#include "host/http/url_path.h"

namespace kq::http {

class Site {
 public:
  // Throws Error(kConfig) when the root is not an existing folder.
  explicit Site(std::string_view root);

  // The root's real path.
  const std::string& root() const { return root_; }

  struct Lookup {
    enum class Kind { kNotFound, kFile, kRedirect };
    Kind kind = Kind::kNotFound;
    FileHandle file;                  // open for reading (kFile)
    uint64_t size = 0;                // (kFile)
    std::string name;                 // the served file's own name, for its content type (kFile)
    std::vector<std::string> folder;  // segments of the folder the file is in (kFile)
  };
  Lookup Static(const UrlPath& path) const;

  // The physical folder of the component below the URL folder
  // (ROOT/<folder>/KQ_Counter, real path), or nullopt when it is not an
  // existing folder inside the root or the path holds a refused name.
  std::optional<std::string> ComponentFolder(const std::vector<std::string>& folder) const;

 private:
  // The real path of ROOT/segments when it lies inside the root and holds no
  // refused name (a component folder is let through as the last name when
  // `component_last`); nullopt otherwise.
  std::optional<std::string> RealPathInside(const std::vector<std::string>& segments,
                                            bool component_last = false) const;
  Lookup OpenFile(const std::string& real_path, std::vector<std::string> folder,
                  std::string name) const;

  std::string root_;
};

// The Content-Type for a file name, by its extension (letter case ignored);
// "application/octet-stream" for an unknown one.
std::string_view ContentTypeFor(std::string_view file_name);

// True for the names whose files may hold include directives (.html, .htm).
bool IsHtmlName(std::string_view file_name);

}  // namespace kq::http
