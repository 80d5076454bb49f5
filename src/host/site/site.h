// Site: the served folder on disk and what of it may be served.
//
// Static lookups refuse (kNotFound, all alike) every path with a hidden name
// (dot-files, the counter database and its side files) or a component folder
// in it, anything that does not exist or is neither a regular file nor a
// folder, anything a symlink leads to outside the root, and a counter
// database the process knows, or a file beside one, under whatever name (a
// hard link: host/files/database_files.h). Every name a link leads through must pass the same
// checks as the request's own, so a link into a component folder or to a
// hidden name is refused. A folder asked for without the trailing "/" gives
// kRedirect; with it, its first index page (index.html, index.htm,
// default.html, default.htm) or kNotFound. What is served is the file opened
// and checked by its descriptor; nothing of a static lookup's way is
// remembered. Every lookup starts from a descriptor of the root opened once:
// renaming the root away goes unnoticed.
//
// Pages: a lookup that asks for them gets an .html or .htm file of up to
// kMaxPage bytes as its bytes and include directives (Page) instead of an
// open file. Those are kept by the file's identity (device and inode) with
// its size, modification and change times, and used again while the file
// found by a later lookup, checked as always, has the same: a page written
// in place or replaced is read again. A file changed less than a second
// before it was read is not kept, as its times may not show a change made
// within the same tick. A kept page in the root itself (the home page) is
// found by one stat of its name, which no link can lead away; once its file
// is watched as well (folder_watch.h), it is found with no stat at all while
// neither the root's names nor the file has changed (a write through a
// shared memory mapping of it gives no event: it is seen once the watch
// moves on for another change).
//
// A component folder found is remembered while none of the folders its walk
// entered has changed (folder_watch.h); where they cannot be watched, every
// lookup walks.
//
// Errors: a lookup that finds no file descriptor free throws kBusy (never a
// kNotFound for a name that is there). Thread-safe.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/http/file_handle.h"
#include "host/site/folder_watch.h"
#include "host/site/ssi.h"
#include "host/text/url_path.h"

namespace kq::web {

class Site {
 public:
  // kKernel resolves paths without links with openat2 where the kernel has
  // it; kWalk walks every path one name at a time, as without openat2.
  enum class Resolution { kKernel, kWalk };

  // Throws Error(kConfig) when the root is not an existing folder.
  explicit Site(std::string_view root, Resolution resolution = Resolution::kKernel);

  // The root's real path.
  const std::string& root() const { return root_; }

  // The largest page given as a Page; a larger one is a plain file.
  static constexpr uint64_t kMaxPage = uint64_t{8} * 1024 * 1024;

  // A page's bytes as read, its include directives (ssi.h) and the
  // character set its first bytes declare (DeclaredCharset: charset.h).
  struct Page {
    std::string bytes;
    std::vector<IncludeDirective> includes;
    std::optional<std::string> charset_label;
  };

  struct Lookup {
    enum class Kind { kNotFound, kFile, kRedirect };
    Kind kind = Kind::kNotFound;
    // Given `pages`, an .html or .htm file of up to kMaxPage bytes (kFile):
    // its Page, null when it could not be read; `file` is not open then.
    std::shared_ptr<const Page> page;
    FileHandle file;                  // open for reading (kFile)
    uint64_t size = 0;                // (kFile)
    std::string name;                 // the served file's own name, for its content type (kFile)
    std::vector<std::string> folder;  // segments of the folder the file is in (kFile)
  };
  Lookup Static(const UrlPath& path, bool pages = false) const;

  // The physical folder of the component below the URL folder
  // (ROOT/<folder>/KQ_Counter, links resolved), or nullopt when it is not an
  // existing folder inside the root or the way to it holds a refused name.
  std::optional<std::string> ComponentFolder(const std::vector<std::string>& folder) const;

 private:
  // What a path reaches inside the root.
  struct Node {
    bool folder = false;
    FileHandle file;                   // a regular file, open for reading
    std::shared_ptr<const Page> page;  // in place of `file`, when a page was asked for
    uint64_t size = 0;                 // of the file
    std::vector<std::string> names;    // below the root, links resolved
  };
  // ROOT/segments, when it is a regular file or a folder inside the root and
  // no name on the way is refused (a component folder is let through as the
  // very last name when `component_last`).
  // Given `watch`, it always walks, and watches every folder the walk enters
  // before it looks into it; *watched turns false when one could not be.
  // Given `page`, a regular file is given as its Page (OpenFile).
  std::optional<Node> Reach(const std::vector<std::string>& segments, bool component_last,
                            FolderWatch* watch = nullptr, bool* watched = nullptr,
                            bool page = false) const;
  // The same by one openat2 call; false when the walk must give the answer
  // (a link on the way, or no openat2).
  bool ReachByKernel(const std::vector<std::string>& segments, bool page,
                     std::optional<Node>& out) const;
  std::optional<Node> Walk(const std::vector<std::string>& segments, bool component_last,
                           FolderWatch* watch, bool* watched, bool page) const;
  // The regular file open as `fd` (O_PATH; `st` its fstat; `name` in folder
  // `at`) into `node`: open for reading, or as its Page when `page` and it
  // is not larger than kMaxPage. False when it is refused or cannot be
  // opened.
  bool OpenFile(int fd, const struct stat& st, int at, const char* name, bool page,
                Node& node) const;
  // The page kept for the file of `st` as it is now; null when none is.
  std::shared_ptr<const Page> KeptPageOf(const struct stat& st) const;
  // A page kept for the regular file of that name in the root, found with
  // one stat of the name (none while its watch holds); a Node without a page
  // when there is no such name; nullopt when the lookup must open it
  // (anything else).
  std::optional<Node> KeptAtTop(const std::string& name) const;
  struct FileKey;
  // KeptAtTop by one stat of the name; sets *key (when given) to the file's
  // identity when it gives a page.
  std::optional<Node> KeptAtTopByStat(const std::string& name, FileKey* key) const;
  // The same, found with the file open (O_PATH) and watched before it is
  // looked at again, so that what is found holds while the watch does not
  // move on; sets *key and *watched when it could be watched.
  std::optional<Node> KeptAtTopWatched(const std::string& name, FileKey* key, bool* watched) const;

  // The pages kept, by file identity; at most kMaxPages of them, together
  // at most kMaxPageBytes, a page larger than kMaxKeptPage never.
  static constexpr size_t kMaxPages = 256;
  static constexpr size_t kMaxPageBytes = size_t{16} * 1024 * 1024;
  static constexpr size_t kMaxKeptPage = size_t{1024} * 1024;
  struct KeptPage {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    std::shared_ptr<const Page> page;
  };
  struct FileKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FileKey&, const FileKey&) = default;
  };
  struct FileKeyHash {
    size_t operator()(const FileKey& key) const {
      return std::hash<uint64_t>()(key.inode) ^ (std::hash<uint64_t>()(key.device) << 1);
    }
  };

  // At most this many component folders are remembered.
  static constexpr size_t kMaxComponentFolders = 1024;
  struct FoundFolder {
    uint64_t generation = 0;  // of watch_, when its walk began
    std::string path;
  };

  std::string root_;
  std::vector<std::string> root_names_;  // root_'s names, for absolute link targets
  FileHandle root_fd_;                   // O_PATH
  mutable std::atomic<bool> use_kernel_;
  mutable FolderWatch watch_;
  mutable std::shared_mutex found_mutex_;
  // By the URL folder's segments, joined with "/".
  mutable std::unordered_map<std::string, FoundFolder> found_;
  // Kept pages in the root by name, each with the generation of watch_ it
  // holds for (the root and the page's file watched before it was found);
  // at most kMaxPages of them.
  struct TopPage {
    uint64_t generation = 0;
    uint64_t size = 0;
    FileKey key;
    std::shared_ptr<const Page> page;
  };
  bool root_watched_ = false;
  // Set once a page's file could not be watched: from then on every lookup
  // looks at its file, as without a watch.
  mutable std::atomic<bool> files_unwatched_{false};
  mutable std::shared_mutex top_mutex_;
  mutable std::unordered_map<std::string, TopPage> top_;
  mutable std::shared_mutex pages_mutex_;
  mutable std::unordered_map<FileKey, KeptPage, FileKeyHash> pages_;
  mutable size_t page_bytes_ = 0;  // of pages_
};

// The Content-Type for a file name, by its extension (letter case ignored);
// "application/octet-stream" for an unknown one.
std::string_view ContentTypeFor(std::string_view file_name);

// True for the names whose files may hold include directives (.html, .htm).
bool IsHtmlName(std::string_view file_name);

}  // namespace kq::web
