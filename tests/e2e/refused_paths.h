// The files of a site that are never served, and the request targets that try
// to reach them: the database and its companions, the other files of a
// KQ_Counter folder (the latest counts too), dot-files, links out of the site and to the database,
// by every spelling of the path. The counter itself and the web servers put
// in front of it (deploy/) are checked against the same table.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kq::e2e {

// Contents of the planted files: none of them may show in any answer.
inline constexpr const char* kNeverServed[] = {"kq-wal-bytes", "kq-folder-notes", "kq-dot-secret",
                                               "root:x:0:0", "kq-last-counts"};

// Plants them in a site made by `kq-counter init` (its KQ_Counter/derediz.mdb
// exists), with public/a.txt ("a") as the one file that is served.
inline void PlantFilesNeverServed(const std::filesystem::path& site) {
  auto write = [&](const std::string& relative, const std::string& content) {
    std::filesystem::create_directories((site / relative).parent_path());
    std::ofstream(site / relative, std::ios::binary) << content;
  };
  write("KQ_Counter/derediz.mdb-wal", kNeverServed[0]);
  write("KQ_Counter/notes.txt", kNeverServed[1]);
  write(".env", kNeverServed[2]);
  // The files of the latest counts are for a front server's includes only.
  write("KQ_Counter/last-counts.html", kNeverServed[4]);
  write("KQ_Counter/last-counts.json", kNeverServed[4]);
  write("public/a.txt", "a");
  std::filesystem::create_symlink("/etc/passwd", site / "public" / "passwd.txt");
  std::filesystem::create_symlink(site / "KQ_Counter" / "derediz.mdb", site / "public" / "db.txt");
}

inline constexpr const char* kRefusedTargets[] = {
    "/KQ_Counter/derediz.mdb",
    "/KQ_Counter/DEREDIZ.MDB",
    "/kq_counter/Derediz.Mdb",
    "/KQ_Counter/derediz.mdb-wal",
    "/KQ_Counter/derediz.mdb-shm",
    "/KQ_Counter/derediz.mdb-journal",
    "/KQ_Counter/derediz%2emdb",
    "/KQ_Counter%2fderediz.mdb",
    "/public/..%2fKQ_Counter/derediz.mdb",
    "/public/%2e%2e/KQ_Counter/derediz.mdb",
    "/KQ_Counter/notes.txt",
    "/KQ_Counter/last-counts.html",
    "/kq_counter/Last-Counts.HTML",
    "/KQ_Counter/last-counts%2ehtml",
    "/KQ_Counter/last-counts.json",
    "/public/..%2fKQ_Counter/last-counts.html",
    "/KQ_Counter/",
    "/.env",
    "/%2eenv",
    "/public/passwd.txt",
    "/public/db.txt",
    "/public\\a.txt",
    "/public/a.txt%00",
    "/../../etc/passwd",
};

}  // namespace kq::e2e
