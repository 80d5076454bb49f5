// See site.h.
//
// How a lookup stays inside the root: the kernel resolves a path without
// links (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS); a path with a
// link in it, or every path where the kernel has no openat2, is walked one
// name at a time with O_NOFOLLOW. A link is followed when its target stays
// inside the root (an absolute target must start with the root's real path),
// and its names are checked as the request's are ("KQ_Counter/../x" is
// refused at its first name). A file is found first with O_PATH (nothing
// opened for reading) and refused when database_files knows it; only then is
// it opened for reading, through that descriptor. A folder swapped for a
// link is seen by the next lookup: a static lookup always resolves anew, and
// a component folder is walked again after any change to the folders on its
// way (the root, the folders passed, those link targets led through, the
// component folder itself).
#include "host/site/site.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/files/database_files.h"
#include "host/text/charset.h"

namespace kq::web {
namespace {

constexpr std::array<std::string_view, 4> kIndexNames = {"index.html", "index.htm", "default.html",
                                                         "default.htm"};

// As many links as the kernel follows on one path.
constexpr int kMaxLinks = 40;

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// How long after its last change a page is kept (nanoseconds).
constexpr int64_t kSettled = 1'000'000'000;

bool IsRefusedOnTheWay(std::string_view name, bool last, bool component_last) {
  return IsHiddenName(name) || (IsComponentFolder(name) && !(last && component_last));
}

// The names of a path, without empty ones and ".".
std::vector<std::string> SplitNames(std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

// A lookup that could not open a name for want of file descriptors fails
// as busy (answered 503), never as a name that is not there.
void CheckDescriptors() {
  if (errno == EMFILE || errno == ENFILE) {
    throw Error(ErrorCode::kBusy, "site", "no file descriptor is free to look the path up");
  }
}

// The target of the link open as `fd` (O_PATH).
std::optional<std::string> LinkTarget(int fd) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(fd, "", buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// The process's open descriptors, as a folder of /proc (-1 without it):
// each is reopened by its number in it, without a path walk of its own.
int ProcessDescriptors() {
  static const int fds = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fds;
}

// The regular file open as `fd` (O_PATH, `st` its fstat, which stands for
// the file returned), open for reading:
// never a counter database or a file beside one (host/files/database_files.h), which is
// refused before anything opens it. Reopened through the descriptor itself,
// so no other file can come in its place; without /proc, by its name in
// `at` (checked to be the same file once open).
FileHandle OpenForReading(int fd, const struct stat& st, int at, const char* name) {
  if (database_files::IsDatabaseFile(st)) return {};
  if (const int fds = ProcessDescriptors(); fds >= 0) {
    FileHandle file(::openat(fds, std::to_string(fd).c_str(), kReadFlags & ~O_NOFOLLOW));
    if (file) return file;  // the very file checked
    if (errno != ENOENT) {
      CheckDescriptors();
      return {};
    }
  }
  FileHandle file(::openat(at, name, kReadFlags));
  if (!file) CheckDescriptors();
  struct stat opened;
  if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return {};
  }
  return file;
}

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The bytes of an open file, up to `size` of them (fewer when it shrank);
// nullopt on a read error.
std::optional<std::string> ReadWhole(int fd, uint64_t size) {
  std::string data(size, '\0');
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

}  // namespace

std::shared_ptr<const Site::Page> Site::KeptPageOf(const struct stat& st) const {
  const FileKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  std::shared_lock lock(pages_mutex_);
  auto it = pages_.find(key);
  if (it == pages_.end() || it->second.size != static_cast<uint64_t>(st.st_size) ||
      it->second.mtime_ns != Nanoseconds(st.st_mtim) ||
      it->second.ctime_ns != Nanoseconds(st.st_ctim)) {
    return nullptr;
  }
  return it->second.page;
}

std::optional<Site::Node> Site::KeptAtTop(const std::string& name) const {
  if (!root_watched_ || files_unwatched_.load(std::memory_order_relaxed)) {
    return KeptAtTopByStat(name, nullptr);
  }
  // Taken before anything is looked at: a change from here on moves it on.
  const uint64_t generation = watch_.Generation();
  std::optional<TopPage> known;
  {
    std::shared_lock lock(top_mutex_);
    if (auto it = top_.find(name); it != top_.end()) {
      if (it->second.generation == generation) {
        Node node;
        node.page = it->second.page;
        node.size = it->second.size;
        return node;
      }
      known = it->second;
    }
  }
  // Something changed somewhere. The file watched since it was remembered,
  // still there by this name and as it was kept, holds from here on too:
  // its watch has stood all along, since a file keeps its identity and
  // times only while it lives.
  FileKey key;
  std::optional<Node> node = KeptAtTopByStat(name, &key);
  bool watched = false;
  if (node && node->page && known && known->key == key && known->page == node->page) {
    watched = true;
  } else if (node && node->page) {
    node = KeptAtTopWatched(name, &key, &watched);
  }
  if (node && node->page && watched) {
    std::unique_lock lock(top_mutex_);
    if (top_.size() >= kMaxPages) top_.clear();
    top_[name] = TopPage{generation, node->size, key, node->page};
  }
  return node;
}

std::optional<Site::Node> Site::KeptAtTopByStat(const std::string& name, FileKey* key) const {
  // One name in the root: nothing on the way to it can be a link, and the
  // name itself is looked at, not followed.
  struct stat st;
  if (::fstatat(root_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Node{};  // not there: the answer of any lookup
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxPage ||
      database_files::IsDatabaseFile(st)) {
    return std::nullopt;
  }
  Node node;
  node.page = KeptPageOf(st);
  if (!node.page) return std::nullopt;
  node.size = static_cast<uint64_t>(st.st_size);
  if (key) *key = FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return node;
}

std::optional<Site::Node> Site::KeptAtTopWatched(const std::string& name, FileKey* key,
                                                 bool* watched) const {
  // The name itself, not what it may link to; watched before it is looked
  // at, so a change after the look is an event.
  FileHandle file(::openat(root_fd_.get(), name.c_str(), kPathFlags));
  if (!file) {
    if (errno == ENOENT) return Node{};  // not there: the answer of any lookup
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxPage || database_files::IsDatabaseFile(st)) {
    return std::nullopt;
  }
  Node node;
  node.page = KeptPageOf(st);
  if (!node.page) return std::nullopt;
  node.size = static_cast<uint64_t>(st.st_size);
  // Watched, then looked at again: a change between the two looks shows in
  // the second one's times.
  if (!watch_.AddFile(file.get())) {
    // No more watches: every lookup looks at its file again, as without one.
    files_unwatched_.store(true, std::memory_order_relaxed);
    return node;
  }
  struct stat again;
  if (::fstat(file.get(), &again) != 0 || KeptPageOf(again) != node.page) return std::nullopt;
  *key = FileKey{static_cast<uint64_t>(again.st_dev), static_cast<uint64_t>(again.st_ino)};
  *watched = true;
  return node;
}

bool Site::OpenFile(int fd, const struct stat& st, int at, const char* name, bool page,
                    Node& node) const {
  const auto size = static_cast<uint64_t>(st.st_size);
  node.size = size;  // the file's, the one opened
  if (!page || size > kMaxPage) {
    node.file = OpenForReading(fd, st, at, name);
    return static_cast<bool>(node.file);
  }
  // Refused before anything of it is used, kept or not.
  if (database_files::IsDatabaseFile(st)) return false;
  node.page = KeptPageOf(st);
  if (node.page) return true;
  const FileKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const int64_t mtime = Nanoseconds(st.st_mtim);
  const int64_t ctime = Nanoseconds(st.st_ctim);
  FileHandle file = OpenForReading(fd, st, at, name);
  if (!file) return false;
  std::optional<std::string> bytes = ReadWhole(file.get(), size);
  if (!bytes) return true;  // found, but unreadable: no page
  auto read = std::make_shared<Page>();
  read->includes = FindIncludes(*bytes);
  read->charset_label = DeclaredCharset(*bytes);
  read->bytes = std::move(*bytes);
  node.page = read;
  // Its times move on in ticks of the system's clock: a change within the
  // tick it was read in may not show in them.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const bool settled = std::max(mtime, ctime) < now - kSettled;
  if (!settled || read->bytes.size() != size || size > kMaxKeptPage) return true;
  std::unique_lock lock(pages_mutex_);
  if (auto it = pages_.find(key); it != pages_.end()) {
    page_bytes_ -= it->second.page->bytes.size();
    pages_.erase(it);
  }
  if (pages_.size() >= kMaxPages || page_bytes_ + size > kMaxPageBytes) {
    pages_.clear();
    page_bytes_ = 0;
  }
  pages_[key] = KeptPage{size, mtime, ctime, std::move(read)};
  page_bytes_ += size;
  return true;
}

Site::Site(std::string_view root, Resolution resolution)
    : use_kernel_(resolution == Resolution::kKernel) {
  char buffer[PATH_MAX];
  const std::string given(root);
  if (::realpath(given.c_str(), buffer) != nullptr) {
    root_ = buffer;
    root_fd_ = FileHandle(::open(buffer, O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!root_fd_) throw Error(ErrorCode::kConfig, "site", "not an existing folder: " + given);
  root_names_ = SplitNames(root_);
  root_watched_ = watch_.Add(root_fd_.get());
}

std::optional<Site::Node> Site::Reach(const std::vector<std::string>& segments, bool component_last,
                                      FolderWatch* watch, bool* watched, bool page) const {
  if (segments.empty()) {
    Node root;
    root.folder = true;
    return root;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    if (IsRefusedOnTheWay(segments[i], i + 1 == segments.size(), component_last)) {
      return std::nullopt;
    }
  }
  if (page && watch == nullptr && segments.size() == 1) {
    if (std::optional<Node> kept = KeptAtTop(segments.front())) {
      if (!kept->page) return std::nullopt;  // no such name
      kept->names = segments;
      return kept;
    }
  }
  std::optional<Node> out;
  if (watch == nullptr && use_kernel_.load(std::memory_order_relaxed) &&
      ReachByKernel(segments, page, out)) {
    return out;
  }
  return Walk(segments, component_last, watch, watched, page);
}

bool Site::ReachByKernel(const std::vector<std::string>& segments, bool page,
                         std::optional<Node>& out) const {
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = kPathFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string relative = Joined(segments);
  FileHandle fd(
      static_cast<int>(::syscall(SYS_openat2, root_fd_.get(), relative.c_str(), &how, sizeof how)));
  if (!fd) {
    // Without a link on the way, a missing name is the answer; anything else
    // (ELOOP: a link; EACCES: a folder that may only be searched) is the
    // walk's to decide.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    CheckDescriptors();
    if (errno == ENOSYS) use_kernel_.store(false, std::memory_order_relaxed);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return true;
  // O_PATH with O_NOFOLLOW gives the link itself as the last name.
  if (S_ISLNK(st.st_mode)) return false;
  if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return true;
  Node node;
  node.folder = S_ISDIR(st.st_mode);
  if (!node.folder && !OpenFile(fd.get(), st, root_fd_.get(), relative.c_str(), page, node)) {
    return true;
  }
  node.names = segments;
  out = std::move(node);
  return true;
#else
  (void)segments;
  (void)page;
  (void)out;
  return false;
#endif
}

std::optional<Site::Node> Site::Walk(const std::vector<std::string>& segments, bool component_last,
                                     FolderWatch* watch, bool* watched, bool page) const {
  struct Folder {
    FileHandle fd;
    std::string name;
  };
  if (watch != nullptr && !watch->Add(root_fd_.get())) *watched = false;
  std::vector<Folder> folders;                                           // entered below the root
  std::vector<std::string> pending(segments.rbegin(), segments.rend());  // the next at the back
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      if (folders.empty()) return std::nullopt;  // above the root
      folders.pop_back();
      continue;
    }
    const bool last = pending.empty();
    if (IsRefusedOnTheWay(name, last, component_last)) return std::nullopt;
    const int at = folders.empty() ? root_fd_.get() : folders.back().fd.get();
    FileHandle fd(::openat(at, name.c_str(), kPathFlags));
    if (!fd) CheckDescriptors();
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      auto target = LinkTarget(fd.get());
      if (!target || ++links > kMaxLinks) return std::nullopt;
      std::vector<std::string> names = SplitNames(*target);
      if (target->front() == '/') {
        // Absolute: inside the root only when it starts with the root's real path.
        if (names.size() < root_names_.size() ||
            !std::equal(root_names_.begin(), root_names_.end(), names.begin())) {
          return std::nullopt;
        }
        names.erase(names.begin(), names.begin() + static_cast<ptrdiff_t>(root_names_.size()));
        folders.clear();
      }
      pending.insert(pending.end(), names.rbegin(), names.rend());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (watch != nullptr && !watch->Add(fd.get())) *watched = false;
      folders.push_back({std::move(fd), std::move(name)});
      continue;
    }
    if (!last || !S_ISREG(st.st_mode)) return std::nullopt;
    // The file just checked, now open for reading (never a device opened by mistake).
    Node node;
    if (!OpenFile(fd.get(), st, at, name.c_str(), page, node)) return std::nullopt;
    for (Folder& folder : folders) node.names.push_back(std::move(folder.name));
    node.names.push_back(std::move(name));
    return node;
  }
  Node node;
  node.folder = true;
  for (Folder& folder : folders) node.names.push_back(std::move(folder.name));
  return node;
}

Site::Lookup Site::Static(const UrlPath& path, bool pages) const {
  // A page by the name asked for (a link's own target may have another).
  auto node =
      Reach(path.segments, false, nullptr, nullptr,
            pages && !path.directory && !path.segments.empty() && IsHtmlName(path.segments.back()));
  if (!node) return {};
  Lookup out;
  if (node->folder) {
    if (!path.directory) {
      out.kind = Lookup::Kind::kRedirect;
      return out;
    }
    for (std::string_view index : kIndexNames) {
      std::vector<std::string> segments = path.segments;
      segments.emplace_back(index);
      node = Reach(segments, false, nullptr, nullptr, pages && IsHtmlName(index));
      if (!node || node->folder) continue;
      out.folder = path.segments;
      out.name = index;
      break;
    }
    if (!node || node->folder) return {};
  } else {
    if (path.directory) return {};  // "file.html/" names no folder
    out.folder.assign(path.segments.begin(), path.segments.end() - 1);
    out.name = path.segments.back();
  }
  out.kind = Lookup::Kind::kFile;
  out.file = std::move(node->file);
  out.page = std::move(node->page);
  out.size = node->size;
  return out;
}

std::optional<std::string> Site::ComponentFolder(const std::vector<std::string>& folder) const {
  const uint64_t generation = watch_.Generation();
  const std::string key = Joined(folder);
  {
    std::shared_lock lock(found_mutex_);
    auto it = found_.find(key);
    if (it != found_.end() && it->second.generation == generation) return it->second.path;
  }
  std::vector<std::string> segments = folder;
  segments.emplace_back(kComponentFolder);
  bool watched = true;
  auto node = Reach(segments, true, &watch_, &watched);
  if (!node || !node->folder) return std::nullopt;
  std::string path = root_ == "/" ? std::string() : root_;
  for (const std::string& name : node->names) path.append("/").append(name);
  if (watched) {
    std::unique_lock lock(found_mutex_);
    if (found_.size() >= kMaxComponentFolders) found_.clear();
    found_[key] = FoundFolder{generation, path};
  }
  return path;
}

std::string_view ContentTypeFor(std::string_view file_name) {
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
    std::string ext = AsciiLower(file_name.substr(dot + 1));
    for (const auto& [extension, type] : kTypes) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

bool IsHtmlName(std::string_view file_name) { return ContentTypeFor(file_name) == "text/html"; }

}  // namespace kq::web
