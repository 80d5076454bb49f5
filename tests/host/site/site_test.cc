#include "host/site/site.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/ado/ado_fixture.h"
#include "host/files/database_files.h"

namespace kq::web {
namespace {

namespace fs = std::filesystem;
using ado::testing::TempDir;

void Write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The bytes of a file found (or of the page found in its place).
std::string Content(const Site::Lookup& found) {
  if (found.page) return found.page->bytes;
  std::string data(found.size, '\0');
  const ssize_t n = ::pread(found.file.get(), data.data(), data.size(), 0);
  data.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return data;
}

Site::Lookup Static(const Site& site, const std::string& target, bool pages = false) {
  auto path = ParseUrlPath(target);
  if (!path) return {};
  return site.Static(*path, pages);
}

// A folder of the site ("swap") trades places, again and again, with a
// symlink to a folder it must never reach: one outside the site, and a
// component folder. Requests for a file under "swap" run meanwhile, and
// never get a byte of the folder beyond the link.
TEST(SiteTest, AFolderSwappedForASymlinkNeverLeadsOut) {
  TempDir base;
  const fs::path root = base.path() / "site";
  Write(root / "swap" / "passwd", "in the site");
  Write(base.path() / "outside" / "passwd", "OUTSIDE THE SITE");
  Write(root / "KQ_Counter" / "passwd", "IN A COMPONENT FOLDER");
  struct Case {
    const char* id;
    fs::path link_target;
    std::string secret;
  };
  const Case cases[] = {
      {"out-of-site", base.path() / "outside", "OUTSIDE THE SITE"},
      {"out-of-site-relative", "../outside", "OUTSIDE THE SITE"},
      {"component-folder", root / "KQ_Counter", "IN A COMPONENT FOLDER"},
  };
  for (const auto resolution : {Site::Resolution::kKernel, Site::Resolution::kWalk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.id);
      SCOPED_TRACE(resolution == Site::Resolution::kKernel ? "kernel" : "walk");
      const Site site(root.string(), resolution);
      fs::remove(root / "spare");
      fs::create_directory_symlink(c.link_target, root / "spare");
      std::atomic<bool> stop{false};
      std::atomic<int> swaps{0};
      std::thread swapper([&] {
        const std::string a = (root / "swap").string(), b = (root / "spare").string();
        while (!stop) {
          if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
      });
      std::atomic<int> inside{0}, leaked{0};
      std::vector<std::thread> readers;
      for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
          // On a loaded machine a reader may keep meeting the symlink: it goes on
          // (within a bound) until some lookup has met the folder in place.
          for (int i = 0; i < 3000 || (inside == 0 && i < 200000); ++i) {
            Site::Lookup found = Static(site, "/swap/passwd");
            if (found.kind != Site::Lookup::Kind::kFile) continue;
            const std::string data = Content(found);
            if (data == "in the site") ++inside;
            if (data == c.secret) ++leaked;
          }
        });
      }
      for (auto& r : readers) r.join();
      stop = true;
      swapper.join();
      if (!fs::is_directory(fs::symlink_status(root / "swap"))) {
        ::renameat2(AT_FDCWD, (root / "swap").c_str(), AT_FDCWD, (root / "spare").c_str(),
                    RENAME_EXCHANGE);
      }
      EXPECT_EQ(leaked, 0) << "of 9000 requests, " << inside << " in the site, over " << swaps
                           << " swaps";
      EXPECT_GT(inside, 0);
      EXPECT_GT(swaps, 10);
    }
  }
}

// No name reaches a counter database the process knows, or a file beside one:
// a hard link to it, to a -wal made after the database became known, or a
// database renamed while it is held open. Any other file with two names is a
// file like any other.
TEST(SiteTest, NoNameReachesAKnownDatabaseOrAFileBesideIt) {
  TempDir base;
  const fs::path root = base.path() / "site";
  const fs::path database = root / "sub" / "KQ_Counter" / "derediz.mdb";
  Write(database, "database");
  database_files::Know(database.string());
  Write(database.string() + "-wal", "log");
  fs::create_hard_link(database, root / "data.bin");
  fs::create_hard_link(database.string() + "-wal", root / "sub" / "log.txt");
  Write(root / "page.html", "page");
  fs::create_hard_link(root / "page.html", root / "again.html");
  fs::create_hard_link(database, root / "db.html");
  Write(root / "moved.bin", "held");
  struct stat moved {};
  ASSERT_EQ(::stat((root / "moved.bin").c_str(), &moved), 0);
  auto held = database_files::Hold((root / "moved.bin").string(), moved.st_dev, moved.st_ino);
  struct Case {
    const char* target;
    const char* served;  // nullptr: refused
  } cases[] = {
      {"/data.bin", nullptr}, {"/sub/log.txt", nullptr}, {"/moved.bin", nullptr},
      {"/page.html", "page"}, {"/again.html", "page"},   {"/db.html", nullptr},
  };
  for (const auto resolution : {Site::Resolution::kKernel, Site::Resolution::kWalk}) {
    const Site site(root.string(), resolution);
    for (const Case& c : cases) {
      for (const bool pages : {false, true}) {
        SCOPED_TRACE(c.target);
        SCOPED_TRACE(resolution == Site::Resolution::kKernel ? "kernel" : "walk");
        SCOPED_TRACE(pages ? "pages" : "files");
        const Site::Lookup found = Static(site, c.target, pages);
        if (c.served == nullptr) {
          EXPECT_EQ(found.kind, Site::Lookup::Kind::kNotFound);
          EXPECT_FALSE(found.file);
          EXPECT_FALSE(found.page);
        } else {
          ASSERT_EQ(found.kind, Site::Lookup::Kind::kFile);
          EXPECT_EQ(Content(found), c.served);
        }
      }
    }
  }
  held.reset();  // no longer held, and with one name: an ordinary file
  EXPECT_EQ(Content(Static(Site(root.string()), "/moved.bin")), "held");
}

// A component folder found is remembered only until something on the way to
// it changes: after each change the next lookup sees it.
TEST(SiteTest, AComponentFolderIsSeenAfterEveryChangeOnTheWayToIt) {
  struct Case {
    const char* id;
    std::vector<std::string> folder;
    std::function<void(const fs::path&root, const fs::path&outside)> setup, change;
    std::string before, after;  // below the root; "" for none
  };
  auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directory_symlink(target, at);
  };
  const Case cases[] = {
      {"a folder on the way becomes a link out of the site",
       {"blog"},
       [](auto& root, auto&) { fs::create_directories(root / "blog" / "KQ_Counter"); },
       [&](auto& root, auto& outside) {
         fs::rename(root / "blog", root / "old");
         link(outside, root / "blog");
       },
       "blog/KQ_Counter",
       ""},
      {"a folder on the way becomes a link inside",
       {"blog"},
       [](auto& root, auto&) { fs::create_directories(root / "blog" / "KQ_Counter"); },
       [&](auto& root, auto&) {
         fs::rename(root / "blog", root / "old");
         link("old", root / "blog");
       },
       "blog/KQ_Counter",
       "old/KQ_Counter"},
      {"a deeper folder becomes a link out of the site",
       {"blog", "2026"},
       [](auto& root, auto&) { fs::create_directories(root / "blog" / "2026" / "KQ_Counter"); },
       [&](auto& root, auto& outside) {
         fs::rename(root / "blog" / "2026", root / "blog" / "old");
         link(outside, root / "blog" / "2026");
       },
       "blog/2026/KQ_Counter",
       ""},
      {"the component folder moves away",
       {"blog"},
       [](auto& root, auto&) { fs::create_directories(root / "blog" / "KQ_Counter"); },
       [](auto& root, auto&) { fs::rename(root / "blog" / "KQ_Counter", root / "blog" / "x"); },
       "blog/KQ_Counter",
       ""},
      {"the component folder becomes a link out of the site",
       {"blog"},
       [](auto& root, auto&) { fs::create_directories(root / "blog" / "KQ_Counter"); },
       [&](auto& root, auto& outside) {
         fs::rename(root / "blog" / "KQ_Counter", root / "blog" / "x");
         link(outside / "KQ_Counter", root / "blog" / "KQ_Counter");
       },
       "blog/KQ_Counter",
       ""},
      {"the folder a link leads to is replaced",
       {"blog"},
       [&](auto& root, auto&) {
         fs::create_directories(root / "old" / "KQ_Counter");
         link("old", root / "blog");
       },
       [](auto& root, auto&) {
         fs::rename(root / "old", root / "older");
         fs::create_directory(root / "old");
       },
       "old/KQ_Counter",
       ""},
      {"a link is retargeted",
       {"blog"},
       [&](auto& root, auto&) {
         fs::create_directories(root / "one" / "KQ_Counter");
         fs::create_directories(root / "two" / "KQ_Counter");
         link("one", root / "blog");
       },
       [&](auto& root, auto&) {
         link("two", root / "next");
         fs::rename(root / "next", root / "blog");
       },
       "one/KQ_Counter",
       "two/KQ_Counter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir base;
    const fs::path root = base.path() / "site";
    const fs::path outside = base.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "KQ_Counter");
    c.setup(root, outside);
    const Site site(root.string());
    auto expected = [&](const std::string& below) -> std::optional<std::string> {
      if (below.empty()) return std::nullopt;
      return site.root() + "/" + below;
    };
    EXPECT_EQ(site.ComponentFolder(c.folder), expected(c.before));
    EXPECT_EQ(site.ComponentFolder(c.folder), expected(c.before));  // as remembered
    c.change(root, outside);
    EXPECT_EQ(site.ComponentFolder(c.folder), expected(c.after));
    EXPECT_EQ(site.ComponentFolder(c.folder), expected(c.after));
  }
}

// Links inside the site are followed while they stay inside and reach no
// refused name on their way; the same with and without openat2.
TEST(SiteTest, LinksAreFollowedOnlyWhileTheyStayInside) {
  TempDir base;
  const fs::path root = base.path() / "site";
  Write(root / "style.css", "css");
  Write(root / "docs" / "index.html", "docs");
  Write(root / "KQ_Counter" / "notes.txt", "notes");
  Write(root / ".secret", "secret");
  Write(base.path() / "outside.txt", "outside");
  const std::vector<std::pair<std::string, fs::path>> links = {
      {"absolute.css", root / "style.css"},
      {"relative.css", "style.css"},
      {"docs/up.css", "../style.css"},
      {"chain.css", "relative.css"},
      {"manual", "docs"},
      {"manual-abs", root / "docs"},
      {"out.txt", base.path() / "outside.txt"},
      {"out-relative.txt", "../outside.txt"},
      {"docs/far-up.txt", "../../outside.txt"},
      {"counter", "KQ_Counter"},
      {"through.css", "KQ_Counter/../style.css"},
      {"hidden.txt", ".secret"},
      {"loop", "loop"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, root / name);
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* target;
    Site::Lookup::Kind kind;
    const char* content;
  };
  using Kind = Site::Lookup::Kind;
  const Case cases[] = {
      {"/absolute.css", Kind::kFile, "css"},
      {"/relative.css", Kind::kFile, "css"},
      {"/docs/up.css", Kind::kFile, "css"},
      {"/chain.css", Kind::kFile, "css"},
      {"/manual/", Kind::kFile, "docs"},
      {"/manual", Kind::kRedirect, nullptr},
      {"/manual-abs/index.html", Kind::kFile, "docs"},
      {"/out.txt", Kind::kNotFound, nullptr},
      {"/out-relative.txt", Kind::kNotFound, nullptr},
      {"/docs/far-up.txt", Kind::kNotFound, nullptr},
      {"/counter/notes.txt", Kind::kNotFound, nullptr},
      {"/counter/", Kind::kNotFound, nullptr},
      {"/through.css", Kind::kNotFound, nullptr},
      {"/hidden.txt", Kind::kNotFound, nullptr},
      {"/loop", Kind::kNotFound, nullptr},
      {"/pipe", Kind::kNotFound, nullptr},
      {"/style.css/", Kind::kNotFound, nullptr},
  };
  for (const auto resolution : {Site::Resolution::kKernel, Site::Resolution::kWalk}) {
    const Site site(root.string(), resolution);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      Site::Lookup found = Static(site, c.target);
      EXPECT_EQ(found.kind, c.kind);
      if (c.content && found.kind == Kind::kFile) {
        EXPECT_EQ(Content(found), c.content);
      }
    }
    EXPECT_EQ(site.ComponentFolder({"manual"}), std::nullopt);  // no component there
    EXPECT_EQ(site.ComponentFolder({}), site.root() + "/KQ_Counter");
  }
}

// A page asked for is read once and kept while its file stays as it was
// read; the file written in place (to the same size), replaced, or its name
// made a link out of the site, the next lookup sees that. A page changed
// just before it was read is read again, however little its times show.
// In the root and in a folder (found in different ways).
TEST(SiteTest, AKeptPageIsTheFileAsItIsNow) {
  for (const std::string folder : {"", "sub/"}) {
    SCOPED_TRACE("in \"" + folder + "\"");
    TempDir base;
    const fs::path root = base.path() / "site";
    const fs::path page = root / (folder + "page.html");
    Write(page, "one <!--#include virtual=\"KQ_Counter/Default\" -->");
    fs::create_hard_link(page, root / (folder + "index.html"));
    Write(base.path() / "outside.html", "OUTSIDE THE SITE");
    const Site site(root.string());
    const std::string target = "/" + folder + "page.html";
    auto bytes = [&] {
      const Site::Lookup found = Static(site, target, true);
      return found.page ? found.page->bytes : std::string("(none)");
    };

    // Just written: read each time, so a rewrite in the same tick is seen.
    EXPECT_EQ(bytes(), "one <!--#include virtual=\"KQ_Counter/Default\" -->");
    Write(page, "two <!--#include virtual=\"KQ_Counter/Default\" -->");
    EXPECT_EQ(bytes(), "two <!--#include virtual=\"KQ_Counter/Default\" -->");

    // Settled: kept, with its includes found once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Site::Lookup first = Static(site, target, true);
    ASSERT_TRUE(first.page);
    ASSERT_EQ(first.page->includes.size(), 1u);
    EXPECT_EQ(first.page->includes[0].virtual_path, "KQ_Counter/Default");
    EXPECT_EQ(Static(site, "/" + folder, true).page, first.page);  // its other name
    EXPECT_EQ(Static(site, target, true).page, first.page);

    Write(page, "six <!--#include virtual=\"KQ_Counter/Default\" -->");  // in place, same size
    EXPECT_EQ(bytes(), "six <!--#include virtual=\"KQ_Counter/Default\" -->");
    Write(root / "next.html", "next");
    fs::rename(root / "next.html", page);
    EXPECT_EQ(bytes(), "next");
    fs::remove(page);
    EXPECT_EQ(bytes(), "(none)");
    fs::create_symlink(base.path() / "outside.html", page);
    EXPECT_EQ(Static(site, target, true).kind, Site::Lookup::Kind::kNotFound);
  }
}

// A kept page in the root is found with no look at its file while nothing
// has changed; each change to it, through any of its names (one outside the
// site, in a folder nothing watches), is seen by the next lookup, also after
// another change in the root was seen in between.
TEST(SiteTest, AKeptHomePageSeesEveryChangeToItsFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& page, const fs::path& other)> change;
    std::string expected;  // the bytes found after it, "(none)" for none
    bool after_another = false;
  };
  const std::vector<Case> cases = {
      {"written in place through its other name",
       [](const fs::path&, const fs::path& other) { Write(other, "TWO"); }, "TWO"},
      {"cut short through its other name",
       [](const fs::path&, const fs::path& other) { fs::resize_file(other, 1); }, "o"},
      {"replaced",
       [](const fs::path& page, const fs::path&) {
         Write(page.parent_path() / "next.html", "next");
         fs::rename(page.parent_path() / "next.html", page);
       },
       "next"},
      {"removed", [](const fs::path& page, const fs::path&) { fs::remove(page); }, "(none)"},
      {"written in place through its other name, after another name in the root came",
       [](const fs::path&, const fs::path& other) { Write(other, "TWO"); }, "TWO", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir base;
    const fs::path root = base.path() / "site";
    const fs::path page = root / "index.html";
    Write(page, "one");
    fs::create_directories(base.path() / "elsewhere");
    const fs::path other = base.path() / "elsewhere" / "same.html";
    fs::create_hard_link(page, other);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const Site site(root.string());
    auto bytes = [&] {
      const Site::Lookup found = Static(site, "/", true);
      return found.page ? found.page->bytes : std::string("(none)");
    };
    const Site::Lookup first = Static(site, "/", true);
    ASSERT_TRUE(first.page);
    EXPECT_EQ(Static(site, "/", true).page, first.page);
    EXPECT_EQ(Static(site, "/index.html", true).page, first.page);
    if (c.after_another) {
      Write(root / "another.txt", "x");
      EXPECT_EQ(Static(site, "/", true).page, first.page);
    }
    c.change(page, other);
    EXPECT_EQ(bytes(), c.expected);
  }
}

}  // namespace
}  // namespace kq::web
