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
// Real paths are remembered for a second (at most kRealPathCacheSize of
// them), so a busy page costs one lstat(2) instead of a realpath(3) walk;
// every real path found is checked again with lstat, which refuses it when
// it has become a symlink since. Component folders found are remembered
// whole for that second: a folder removed or replaced meanwhile is noticed
// when the database file in it is opened.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  // The same, without the cache.
  std::optional<std::string> RealPathChecked(const std::string& path, bool component_last) const;
  Lookup OpenFile(const std::string& real_path, std::vector<std::string> folder,
                  std::string name) const;

  std::string root_;

  static constexpr size_t kRealPathCacheSize = 256;
  static constexpr std::chrono::seconds kRealPathCacheTime{1};
  struct Entry {
    std::string real;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<std::string> Remembered(const std::string& key,
                                        std::chrono::steady_clock::time_point now) const;
  void Remember(std::string key, const std::string& real,
                std::chrono::steady_clock::time_point now) const;
  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, Entry> cache_;  // by joined path and a kind byte
};

// The Content-Type for a file name, by its extension (letter case ignored);
// "application/octet-stream" for an unknown one.
std::string_view ContentTypeFor(std::string_view file_name);

// True for the names whose files may hold include directives (.html, .htm).
bool IsHtmlName(std::string_view file_name);

}  // namespace kq::http
