// See site.h.
#include "host/http/site.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "host/ascii.h"
#include "host/error.h"

namespace kq::http {
namespace {

// Turns a URL's path segments into an open file, a redirect or nothing, and finds the component
// folder below a URL folder. Both lookups first refuse names by their spelling, then resolve the
// path on disk and check the names it really reaches, since a symlink can lead elsewhere.
// Successful results go into a small cache under a mutex, with a byte at the end of the key that
// keeps the kinds of answer apart. Content types come from a table of extensions. The index names
// here are tried in this order, and the first regular file wins.
constexpr std::array<std::string_view, 4> kIndexNames = {"index.html", "index.htm", "default.html",
                                                         "default.htm"};

bool IsRefused(std::string_view segment) {
  return IsHiddenName(segment) || IsComponentFolder(segment);
}

// ROOT/segment/segment...
std::string JoinedPath(const std::string& root, const std::vector<std::string>& segments) {
  std::string path = root;
  for (const std::string& segment : segments) {
    path += '/';
    path += segment;
  }
  return path;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

Site::Site(std::string_view root) {
  auto real = RealPath(std::string(root));
  struct stat st;
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Error(ErrorCode::kConfig, "site", "not an existing folder: " + std::string(root));
  }
  root_ = *real;
}

std::optional<std::string> Site::RealPathInside(const std::vector<std::string>& segments,
                                                bool component_last) const {
  const std::string path = JoinedPath(root_, segments);
  std::string key = path;
  // The same path can pass with `component_last` and be refused without it, so the two answers
  // must not share an entry.
  key += component_last ? '\1' : '\0';
  // Taken before the path is resolved, so the time that takes counts towards the entry's lifetime.
  const auto now = std::chrono::steady_clock::now();
  if (auto known = Remembered(key, now)) return known;
  auto real = RealPathChecked(path, component_last);
  // Only successes are remembered: a file that has just been created is found at the next request.
  if (real) Remember(std::move(key), *real, now);
  return real;
}

std::optional<std::string> Site::RealPathChecked(const std::string& path,
                                                 bool component_last) const {
  auto real = RealPath(path);
  if (!real) return std::nullopt;
  if (*real == root_) return real;
  // The closing "/" keeps siblings out: with the root "/srv/www", the path "/srv/www2/a" would
  // pass a test against the bare root. The root "/" has its slash already; "//" would match no
  // real path.
  std::string prefix = root_ == "/" ? "/" : root_ + "/";
  if (!real->starts_with(prefix)) return std::nullopt;
  // The names the path really reaches must pass as well.
  std::string_view rest = std::string_view(*real).substr(prefix.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // A component folder passes only as the last name and only when asked for, so a file below one
    // is refused even if a symlink with a harmless name led there.
    if (IsHiddenName(name) || (IsComponentFolder(name) && !(last && component_last))) {
      return std::nullopt;
    }
    rest = last ? std::string_view() : rest.substr(slash + 1);
  }
  return real;
}

// Fills the result only after every check has passed; until then `out` is kNotFound.
Site::Lookup Site::OpenFile(const std::string& real_path, std::vector<std::string> folder,
                            std::string name) const {
  Lookup out;
  // O_NOFOLLOW fails if the last name has become a symlink since it was resolved, and O_NONBLOCK
  // keeps the open from waiting on a FIFO. The fstat below then looks at the file really opened,
  // so type and size belong to the handle that is served.
  FileHandle file(::open(real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.kind = Lookup::Kind::kFile;
  out.file = std::move(file);
  out.size = static_cast<uint64_t>(st.st_size);
  out.folder = std::move(folder);
  out.name = std::move(name);
  return out;
}

Site::Lookup Site::Static(const UrlPath& path) const {
  for (const std::string& segment : path.segments) {
    if (IsRefused(segment)) return {};
  }
  auto real = RealPathInside(path.segments);
  struct stat st;
  // lstat, not stat: the path may come from the cache, and a symlink now standing there is neither
  // a regular file nor a folder, so it is refused.
  if (!real || ::lstat(real->c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) {
    if (path.directory) return {};  // "file.html/" names no folder
    std::vector<std::string> folder(path.segments.begin(), path.segments.end() - 1);
    return OpenFile(*real, std::move(folder), path.segments.back());
  }
  if (!S_ISDIR(st.st_mode)) return {};
  if (!path.directory) {
    Lookup out;
    out.kind = Lookup::Kind::kRedirect;
    return out;
  }
  for (std::string_view index : kIndexNames) {
    std::vector<std::string> segments = path.segments;
    segments.emplace_back(index);
    auto index_real = RealPathInside(segments);
    // Each index page goes through the full check as well, as it may itself be a symlink out of
    // the root.
    if (!index_real || ::lstat(index_real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return OpenFile(*index_real, path.segments, std::string(index));
  }
  return {};
}

std::optional<std::string> Site::ComponentFolder(const std::vector<std::string>& folder) const {
  for (const std::string& segment : folder) {
    if (IsRefused(segment)) return std::nullopt;
  }
  // A component folder found is remembered whole (the lstat included), as
  // every counted request asks for it.
  std::string key = JoinedPath(root_, folder);
  // This key holds the URL folder's path, not the component folder's, so it needs a kind byte
  // other than the two RealPathInside uses.
  key += '\2';
  const auto now = std::chrono::steady_clock::now();
  if (auto known = Remembered(key, now)) return known;
  std::vector<std::string> segments = folder;
  segments.emplace_back(kComponentFolder);
  auto real = RealPathInside(segments, true);
  struct stat st;
  if (!real || ::lstat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  Remember(std::move(key), *real, now);
  return real;
}

std::optional<std::string> Site::Remembered(const std::string& key,
                                            std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  if (now < it->second.until) return it->second.real;
  cache_.erase(it);
  return std::nullopt;
}

void Site::Remember(std::string key, const std::string& real,
                    std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(cache_mutex_);
  // Clearing everything bounds the size without tracking age; the cost is that the dropped paths
  // are resolved again when next asked for.
  if (cache_.size() >= kRealPathCacheSize) cache_.clear();
  cache_.insert_or_assign(std::move(key), Entry{real, now + kRealPathCacheTime});
}

std::string_view ContentTypeFor(std::string_view file_name) {
  // The array size must equal the number of rows. A spare row would be a pair of empty views, and
  // a name ending in "." has an empty extension that would match it.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {"html", "text/html"},        {"htm", "text/html"},       {"css", "text/css"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"json", "application/json"},
      {"txt", "text/plain"},        {"xml", "application/xml"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},     {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},         {"woff", "font/woff"},      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"wasm", "application/wasm"},
  }};
  size_t dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    // Only the text after the last dot counts: "PHOTO.JPG" gives "jpg" and so image/jpeg, while
    // "a.tar.gz" gives "gz", which is not in the table.
    std::string ext = AsciiLower(file_name.substr(dot + 1));
    for (const auto& [extension, type] : kTypes) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

// Follows the table above: any extension added there as "text/html" becomes an HTML name here too.
bool IsHtmlName(std::string_view file_name) { return ContentTypeFor(file_name) == "text/html"; }

}  // namespace kq::http
