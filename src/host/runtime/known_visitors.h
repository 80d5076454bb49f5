// KnownVisitors: answers a plain call from a caller the counter has already
// counted today, without its handlers: no record set, no write lock, on the
// thread that read the request. Anything it cannot answer runs the handlers
// as before (the dispatcher sends it to the writers).
//
// What the rows mean is the component's (KnownVisitorForm): which page row
// and visitor rows to read, whether a caller's rows show it counted on a
// day, the stamp of the page row a caller is remembered under, and whether
// a page row read later still answers it. The component's rule is sound
// with any number of server processes on one folder when, for one database
// file and one day D, a caller found counted on D stays counted until some
// process begins another day, and the page row then no longer answers the
// callers remembered on D. What this unit keeps is the memory and when to
// forget it:
//   - It remembers, per database file by the file's identity, the day D, the
//     stamp and the addresses it saw stored, committed, as counted on D:
//     after a unit of work that ran Start has committed, from the page row
//     and the caller's rows as that unit left them (Watch, Remember: no
//     read of its own), or when a caller it does not remember is found
//     stored so (Answer). The
//     identity is the device and inode, read with stat(2) (the file is never
//     opened here beside the engine, as closing any descriptor of a file
//     drops the process's locks on it); the one found at a path is kept
//     while every folder on the path, watched from "/" down
//     (folder_watch.h), shows no name created, deleted, moved or changed, so
//     a file replaced at its path, or a folder on the way swapped, is seen
//     by the next request.
//   - It forgets a file's addresses when a request's today is later than D,
//     or when the page row read for the request no longer answers them (the
//     form's still_answers). A request whose today is earlier than D (a clock
//     set back) runs the handlers, which decide whether D stays, and forgets
//     nothing. Nothing is remembered from a page row the form's
//     remembered_under refuses.
//   - It forgets everything when this process runs a purge (a delete through
//     a command: ado::Command::DeletesRun) and on Forget (the server's
//     SIGHUP).
//   - The counts are current: a known visitor sees every count any process
//     had committed before its request. The page row is read by one prepared
//     statement (kept on each pooled connection of the file) that is its own
//     snapshot, and kept with the file's commit mark as it was just before
//     that read (EngineConnection::LastCommit: the header of the WAL index
//     that every process's commit writes); a request whose pooled connection
//     finds the mark unchanged is answered from the kept row, any other
//     reads the row again. Both the statement and PRAGMA data_version take a
//     read transaction (about 1.5-2 us, most of it the engine's locks,
//     contended between the workers); the mark is a few loads from shared
//     memory. An engine that cannot give a mark reads the row for every
//     answer: on its event-loop thread's own reader when it has them
//     (PlanPageRead, AnswerFromRow), each answer from a read sent after its request came, never
//     one sent before.
//   - The reply made from a kept page row is kept with it, per form, query
//     and character set (a few of them per file), and made again only when
//     the row is read anew or the memory changes: a count anywhere changes
//     the file's commit mark, so the next request reads the row and makes
//     its reply again. Where every answer reads the row (AnswerFromRow), the
//     replies are kept with the row's values and made again when a read
//     gives other values.
//   - Edits by another program (a row deleted with the sqlcipher tool) are
//     outside these rules: they are seen after Forget or a restart.
//
// Thread-safe: every call may run on many threads at once. Two mutexes,
// never held together and never across a read of the database: `mutex_`
// guards the memory of the files, for a few lookups at a time, and is a
// plain mutex: as a shared one that prefers its readers, the event loops'
// steady look-ups kept the writers that remember a batch's callers waiting
// for tens of milliseconds, and their answers with them; `found_mutex_`, a
// shared one, the files found at their paths (exclusive only to add one or
// forget them all). The purges seen are an
// atomic, checked before the memory is used.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/ado/provider.h"
#include "host/ado/row_watch.h"
#include "host/component/registry.h"
#include "host/component/webclass.h"
#include "host/core/value.h"
#include "host/engine/engine.h"
#include "host/site/folder_watch.h"
#include "host/text/charset.h"

namespace kq::ado {
class Workspace;
}

namespace kq::web {

class KnownVisitors {
 public:
  // Addresses kept per file at most; beyond them, callers run the handlers.
  static constexpr size_t kMaxAddresses = 1 << 20;
  // Files remembered at most; one more makes it forget them all.
  static constexpr size_t kMaxFiles = 256;

  // The regional settings are those the handlers write with.
  KnownVisitors(ado::Provider& provider, const RegionalSettings& regional)
      : provider_(provider), regional_(regional) {}

  // Finds the database file at a path as ConnectionPool::Find does, from
  // what the folders on the way held when last walked while they are
  // unchanged; for the provider's other callers too. Lives as long as this.
  const ado::Provider::FindFile& find() const { return find_; }

  // What Start writes for `client` of the component in `folder` on `today`
  // (in the form `asked`, encoded in `charset`), when the caller is known; nullopt when the
  // handlers are to run. A caller remembered costs one read of the page row;
  // one not remembered, a read of the page row and of its own visitor rows
  // in one snapshot, which answers it (and remembers it) when they show it
  // stored for today as the rules above want, as the handlers' visit check
  // would find it. Never throws: a failure here is the handlers' to meet and
  // report.
  std::optional<std::string> Answer(const KnownVisitorForm& form, const std::string& folder,
                                    const std::string& client, Date today, HostSession& session,
                                    const AnswerForm& asked = {}, Charset charset = Charset::kUtf8);

  // Answer in two steps, for an engine whose reads go through an event-loop
  // thread's reader (ado::Engine::ReadsPipelined): PlanPageRead says what to read
  // for a caller remembered for `today`, nullopt when Answer is to run (the
  // engine reads otherwise, the caller is not remembered, anything else).
  // The request's own read is then sent, after the request arrived, and
  // AnswerFromRow answers from the row it gave (null: no row) as Answer would
  // from its own read, or gives nullopt (forgetting the file's addresses
  // when the row says so), when Answer is to run after all. Never throw.
  struct PageRead {
    std::string database;  // the path the reader is opened on
    ado::EngineQuery query;
    std::vector<Value> params;
    // What the caller's memory was when the read was planned.
    std::pair<dev_t, ino_t> file;
    Date day;
    int64_t stamp = 0;
  };
  std::optional<PageRead> PlanPageRead(const KnownVisitorForm& form, const std::string& folder,
                                       const std::string& client, Date today);
  std::optional<std::string> AnswerFromRow(const KnownVisitorForm& form, const PageRead& read,
                                           const std::vector<Value>* row, HostSession& session,
                                           const AnswerForm& asked = {},
                                           Charset charset = Charset::kUtf8);

  // The rows Remember needs of a unit of work that runs Start for `client`:
  // the page row and the caller's visitor rows of the form's file, as the
  // unit leaves them, followed through what its handlers read and write
  // there (ado::RowWatch), with no read of their own. Watch sets the unit
  // to follow them: with the workspace entered, before the handlers run; it
  // takes the form's file in the unit, and throws what taking it throws.
  // Nullopt when the form's texts name no row by one column's value.
  struct UnitRows {
    ado::FileIdentity file;
    std::string folder;                           // the component's
    std::shared_ptr<const ado::RowWatch> page;    // the form's page_read
    std::shared_ptr<const ado::RowWatch> caller;  // its visitor_days_read
  };
  static std::optional<UnitRows> Watch(const KnownVisitorForm& form, const std::string& folder,
                                       const std::string& client, ado::Workspace& work);

  // After such a unit, on `today`, has committed, with what it left: the
  // caller is remembered when the unit left a row of the caller counted on
  // `today` and one page row it knows whole, and the rules allow; reads
  // nothing then (a unit rolled back is not to be given). A unit that left
  // the caller counted but not the page row whole (a known visitor's run,
  // which reads only the counts) has the caller looked up once after it, as
  // Learn does. Never throws.
  void Remember(const KnownVisitorForm& form, const UnitRows& left, const std::string& client,
                Date today);

  // Drops everything remembered.
  void Forget();

  // Addresses remembered, over all files (for tests).
  size_t size() const;

 private:
  using FileId = std::pair<dev_t, ino_t>;
  // The page row as read for a request.
  using PageRow = KnownVisitorForm::Row;
  // A reply made from the kept page row, for the form, query and character
  // set it was made for.
  struct KeptReply {
    const KnownVisitorForm* form = nullptr;
    std::string name;
    std::string query;
    Charset charset = Charset::kUtf8;
    std::shared_ptr<const std::string> bytes;
  };
  static constexpr size_t kMaxKeptReplies = 8;
  struct FileMemory {
    Date day;
    int64_t stamp = 0;  // of the page row when the addresses were seen
    std::unordered_set<std::string> addresses;
    // The page row last read, and the file's commit mark from before that
    // read: the row is current while the file's mark is still that one.
    std::optional<ado::EngineConnection::CommitMark> row_mark;
    PageRow row;
    // Changes each time `row` is replaced, never to a value any file's
    // memory has had before: a memory dropped and made again cannot give
    // a reply made from another row the version of its own.
    uint64_t row_version = 0;
    // Made from `row` while it is kept; cleared with it.
    std::vector<KeptReply> replies;
    size_t next_reply = 0;  // the one a new reply replaces when full
    void KeepRow(std::optional<ado::EngineConnection::CommitMark> mark, PageRow page);
    std::shared_ptr<const std::string> Kept(const KnownVisitorForm& form, const AnswerForm& asked,
                                            Charset charset) const;
    void KeepReply(KeptReply reply);
  };

  // The reply for a caller answered from `row`, and its session's record set.
  std::string ReplyFrom(const KnownVisitorForm& form, const PageRow& row, HostSession& session,
                        const AnswerForm& asked, Charset charset);
  // Leaves in the session what Start leaves for a known visitor.
  void SetSession(const KnownVisitorForm& form, HostSession& session);
  // The reply for a caller answered from `row`: `kept` when the memory had
  // one, or else made and kept for the next callers while `file`'s memory
  // still holds the row of `version`, the one it was made from.
  std::string ReplyKept(const KnownVisitorForm& form, const FileId& file,
                        std::optional<uint64_t> version,
                        const std::shared_ptr<const std::string>& kept, const PageRow& row,
                        HostSession& session, const AnswerForm& asked, Charset charset);
  // Reads the page row and the caller's rows in one snapshot and remembers
  // the caller when they show it stored for `today` under the rules; the
  // page row then. Throws the engine's errors.
  std::optional<PageRow> Learn(const KnownVisitorForm& form, const std::string& folder,
                               const std::string& client, Date today);
  // Remembers a caller found counted on `today`, with the file's page row,
  // when the form's rule lets the row remember anybody; false when not.
  bool Keep(const KnownVisitorForm& form, const FileId& file, const PageRow& row,
            const std::string& client, Date today);
  // Forgets everything when this process has run a purge since last seen.
  void CheckPurges();
  // Drops a file's memory when it is still the one `seen` (for `day`).
  void Drop(const FileId& file, Date day, int64_t stamp);
  // The identity of the database file at a path (ConnectionPool::Find),
  // kept while the folders on the path are unchanged (see above); nullopt
  // when the provider is to find it itself.
  std::optional<ado::FileIdentity> FindFile(const std::string& path);

  ado::Provider& provider_;
  const RegionalSettings& regional_;
  mutable std::mutex mutex_;
  std::map<FileId, FileMemory> files_;
  std::atomic<uint64_t> purges_seen_{0};

  // The files found at their paths (FindFile), at most kMaxFiles.
  struct FoundFile {
    uint64_t generation = 0;  // of paths_watch_ before the file was found
    ado::FileIdentity file;
  };
  FolderWatch paths_watch_;
  std::shared_mutex found_mutex_;
  std::unordered_map<std::string, FoundFile> found_;
  const ado::Provider::FindFile find_ = [this](const std::string& path) { return FindFile(path); };
};

}  // namespace kq::web
