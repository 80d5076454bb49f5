// See known_visitors.h.
#include "host/runtime/known_visitors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "host/ado/ado.h"
#include "host/ado/workspace.h"
#include "host/engine/access_query.h"
#include "host/pool/pooled_connection.h"

namespace kq::web {
namespace {

// A form's two texts as parsed, made once per form and kept: a counting
// unit (under the write lock) and a request's page-row read need them.
struct ParsedTexts {
  // What was parsed, to tell a form from another made later at its address.
  std::string page_read;
  std::string visitor_days_read;
  // The settings' two forms are all a parse reads of them, so any copy of
  // the same settings finds the texts kept.
  std::string date_format;
  std::string time_format;
  ado::AccessStatement page;
  ado::AccessStatement days;
};

std::shared_ptr<const ParsedTexts> Parsed(const KnownVisitorForm& form,
                                          const RegionalSettings& regional) {
  // Never destroyed: a thread may still count while the process exits.
  static std::mutex& mutex = *new std::mutex;
  static auto& parsed =
      *new std::unordered_map<const KnownVisitorForm*, std::shared_ptr<const ParsedTexts>>;
  {
    std::lock_guard lock(mutex);
    auto it = parsed.find(&form);
    if (it != parsed.end()) {
      const ParsedTexts& texts = *it->second;
      if (texts.date_format == regional.date_format() &&
          texts.time_format == regional.time_format() && texts.page_read == form.page_read &&
          texts.visitor_days_read == form.visitor_days_read) {
        return it->second;
      }
    }
  }
  auto texts = std::make_shared<ParsedTexts>();
  texts->page_read = form.page_read;
  texts->visitor_days_read = form.visitor_days_read;
  texts->date_format = regional.date_format();
  texts->time_format = regional.time_format();
  texts->page = ado::ParseAccessSql(form.page_read, regional);
  texts->days = ado::ParseAccessSql(form.visitor_days_read, regional);
  std::lock_guard lock(mutex);
  // The forms are the registered components': a few.
  if (parsed.size() >= 64) parsed.clear();
  parsed[&form] = texts;
  return texts;
}

// The form's page-row read as the engine's query, for a reader (PlanPageRead), with
// its condition's literal as the one parameter; nullopt when the text does
// not name its columns or has no condition.
std::optional<std::pair<ado::EngineQuery, Value>> PageQuery(const KnownVisitorForm& form,
                                                            const RegionalSettings& regional) {
  // Held while it is read: another thread may replace the kept texts.
  const std::shared_ptr<const ParsedTexts> texts = Parsed(form, regional);
  const ado::AccessStatement& statement = texts->page;
  if (statement.kind != ado::AccessStatement::Kind::kSelect || statement.all_columns ||
      !statement.where) {
    return std::nullopt;
  }
  ado::EngineQuery query;
  query.kind = ado::EngineQuery::Kind::kSelect;
  query.table = statement.table;
  query.columns = statement.columns;
  query.where_column = statement.where->column;
  query.where_op = statement.where->op;
  return std::pair{std::move(query), statement.where->literal};
}

// A watch of the rows a parsed record-set text names by one column's value
// (its condition, "=", with `key` for its literal when given), with its
// columns as the fields; null when the text names rows otherwise.
std::shared_ptr<ado::RowWatch> WatchOf(const ado::AccessStatement& statement,
                                       std::optional<Value> key) {
  if (statement.kind != ado::AccessStatement::Kind::kSelect || statement.all_columns ||
      !statement.where || statement.where->op != ado::CompareOp::kEq) {
    return nullptr;
  }
  return std::make_shared<ado::RowWatch>(statement.table, statement.where->column,
                                         std::move(key).value_or(statement.where->literal),
                                         statement.columns);
}

// The fields of the row a statement stands on (column 0 is the row id).
KnownVisitorForm::Row Fields(const ado::EngineStatement& statement, const ado::QueryPlan& plan) {
  KnownVisitorForm::Row row;
  row.reserve(plan.fields.size());
  for (size_t i = 0; i < plan.fields.size(); ++i) {
    row.push_back(statement.Column(static_cast<int>(i) + 1));
  }
  return row;
}

// Runs a record-set text on the connection (PooledConnection::Select).
// `row` sees each row (column 0 is the row id) and returns false to stop.
template <class Row>
void Select(ado::PooledConnection& connection, const ado::Provider& provider, std::string_view text,
            const std::optional<Value>& literal, Row row) {
  connection.Select(text, provider.regional(), provider.engine(), literal,
                    [&](const ado::EngineStatement& statement, const ado::QueryPlan& plan) {
                      return row(Fields(statement, plan));
                    });
}

// The identity of the regular file at an absolute path, found from "/" down,
// each folder on the way opened without following a link and added to
// `watch` before it is looked into; nullopt when the path is relative, has a
// link, a "." or ".." on the way, does not end in a regular file, or a folder
// could not be watched.
std::optional<ado::FileIdentity> WatchedFind(FolderWatch& watch, const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  FileHandle folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder || !watch.Add(folder.get())) return std::nullopt;
  size_t at = 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    const std::string name = path.substr(at, slash == std::string::npos ? slash : slash - at);
    if (name == "." || name == "..") return std::nullopt;
    if (slash == std::string::npos) {
      struct stat st {};
      if (name.empty() || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode)) {
        return std::nullopt;
      }
      return ado::FileIdentity{st.st_dev, st.st_ino};
    }
    if (!name.empty()) {
      FileHandle next(
          ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next || !watch.Add(next.get())) return std::nullopt;
      folder = std::move(next);
    }
    at = slash + 1;
  }
}

}  // namespace

std::optional<ado::FileIdentity> KnownVisitors::FindFile(const std::string& path) {
  const uint64_t generation = paths_watch_.Generation();
  {
    std::shared_lock lock(found_mutex_);
    auto it = found_.find(path);
    if (it != found_.end() && it->second.generation == generation) return it->second.file;
  }
  const std::optional<ado::FileIdentity> file = WatchedFind(paths_watch_, path);
  if (file) {
    std::unique_lock lock(found_mutex_);
    if (found_.size() >= kMaxFiles) found_.clear();
    found_[path] = FoundFile{generation, *file};
  }
  return file;
}

void KnownVisitors::CheckPurges() {
  const uint64_t purges = ado::Command::DeletesRun();
  if (purges == purges_seen_.load()) return;
  std::unique_lock lock(mutex_);
  files_.clear();
  purges_seen_.store(purges);
}

void KnownVisitors::Drop(const FileId& file, Date day, int64_t stamp) {
  std::unique_lock lock(mutex_);
  auto it = files_.find(file);
  if (it != files_.end() && it->second.day == day && it->second.stamp == stamp) {
    files_.erase(it);
  }
}

void KnownVisitors::FileMemory::KeepRow(std::optional<ado::EngineConnection::CommitMark> mark,
                                        PageRow page) {
  // Never destroyed: a thread may still count while the process exits.
  static std::atomic<uint64_t>& versions = *new std::atomic<uint64_t>(0);
  row_mark = mark;
  row = std::move(page);
  row_version = versions.fetch_add(1, std::memory_order_relaxed) + 1;
  replies.clear();
  next_reply = 0;
}

std::shared_ptr<const std::string> KnownVisitors::FileMemory::Kept(const KnownVisitorForm& form,
                                                                   const AnswerForm& asked,
                                                                   Charset charset) const {
  for (const KeptReply& reply : replies) {
    if (reply.form == &form && reply.charset == charset && reply.name == asked.name &&
        reply.query == asked.query) {
      return reply.bytes;
    }
  }
  return nullptr;
}

void KnownVisitors::FileMemory::KeepReply(KeptReply reply) {
  // A query may be anything a caller sends: the few kept replace each
  // other in turn.
  if (replies.size() < kMaxKeptReplies) {
    replies.push_back(std::move(reply));
  } else {
    replies[next_reply] = std::move(reply);
    next_reply = (next_reply + 1) % kMaxKeptReplies;
  }
}

std::optional<std::string> KnownVisitors::Answer(const KnownVisitorForm& form,
                                                 const std::string& folder,
                                                 const std::string& client, Date today,
                                                 HostSession& session, const AnswerForm& asked,
                                                 Charset charset) {
  try {
    CheckPurges();
    FileId file;
    Date day;
    int64_t stamp = 0;
    bool remembered = false, found = false;
    PageRow row;
    // The row as kept in the memory (its version there), and the reply
    // made from it when there is one.
    std::optional<uint64_t> kept_version;
    std::shared_ptr<const std::string> kept_reply;
    // One statement, so one snapshot: no transaction around it.
    provider_.ReadFile(
        form.connection_text(folder),
        [&](ado::PooledConnection& connection) {
          file = {connection.key().file.device, connection.key().file.inode};
          {
            std::unique_lock lock(mutex_);
            auto it = files_.find(file);
            if (it == files_.end()) return;
            day = it->second.day;
            stamp = it->second.stamp;
            if (day == today && !it->second.addresses.contains(client)) return;
            remembered = true;
          }
          if (day != today) return;
          // The page row as last read, while no commit has come since.
          const std::optional<ado::EngineConnection::CommitMark> mark =
              connection.engine().LastCommit();
          if (mark) {
            std::unique_lock lock(mutex_);
            auto it = files_.find(file);
            if (it != files_.end() && it->second.row_mark == mark) {
              row = it->second.row;
              found = true;
              kept_version = it->second.row_version;
              kept_reply = it->second.Kept(form, asked, charset);
              return;
            }
          }
          Select(connection, provider_, form.page_read, std::nullopt,
                 [&](KnownVisitorForm::Row page) {
                   row = std::move(page);
                   found = true;
                   return false;
                 });
          if (mark && found) {
            std::unique_lock lock(mutex_);
            auto it = files_.find(file);
            if (it != files_.end() && it->second.day == day && it->second.stamp == stamp) {
              it->second.KeepRow(mark, row);
              kept_version = it->second.row_version;
            }
          }
        },
        find_);
    // A clock behind the day remembered (set back): the handlers decide
    // whether the day stays (component_runner.h). The memory stays too: a
    // purge they run is seen as any other is.
    if (remembered && today < day) return std::nullopt;
    if (remembered && day == today && found && form.still_answers(row, day, stamp)) {
      return ReplyKept(form, file, kept_version, kept_reply, row, session, asked, charset);
    }
    if (remembered) Drop(file, day, stamp);
    // Not remembered: the file may know the caller all the same (counted
    // by another process, or before this one started).
    const std::optional<PageRow> answer = Learn(form, folder, client, today);
    if (!answer) return std::nullopt;
    return ReplyFrom(form, *answer, session, asked, charset);
  } catch (...) {
    return std::nullopt;
  }
}

void KnownVisitors::SetSession(const KnownVisitorForm& form, HostSession& session) {
  // What DB_RST leaves in the session: a record set of the request's unit
  // of work, closed with it. Closed, it holds nothing of the request, so it
  // is made only when the session is read again.
  session.SetDeferred(form.session_key, [provider = &provider_]() -> ObjectRef {
    std::shared_ptr<ado::Workspace> work = provider->BeginWork(ado::AccessMode::kRead);
    work->Rollback();
    return std::make_shared<ado::Recordset>(std::move(work));
  });
}

std::string KnownVisitors::ReplyKept(const KnownVisitorForm& form, const FileId& file,
                                     std::optional<uint64_t> version,
                                     const std::shared_ptr<const std::string>& kept,
                                     const PageRow& row, HostSession& session,
                                     const AnswerForm& asked, Charset charset) {
  if (kept) {
    SetSession(form, session);
    return *kept;
  }
  std::string reply = ReplyFrom(form, row, session, asked, charset);
  if (version) {
    std::unique_lock lock(mutex_);
    auto it = files_.find(file);
    if (it != files_.end() && it->second.row_version == *version) {
      it->second.KeepReply(KeptReply{&form, asked.name, asked.query, charset,
                                     std::make_shared<const std::string>(reply)});
    }
  }
  return reply;
}

std::string KnownVisitors::ReplyFrom(const KnownVisitorForm& form, const PageRow& row,
                                     HostSession& session, const AnswerForm& asked,
                                     Charset charset) {
  SetSession(form, session);
  std::string bytes;
  AppendEncoded(charset, form.reply(regional_, row, asked), bytes);
  return bytes;
}

std::optional<KnownVisitors::PageRead> KnownVisitors::PlanPageRead(const KnownVisitorForm& form,
                                                                   const std::string& folder,
                                                                   const std::string& client,
                                                                   Date today) {
  try {
    if (!provider_.engine().ReadsPipelined()) return std::nullopt;
    CheckPurges();
    const ado::FileKey key = provider_.Locate(form.connection_text(folder), find_);
    PageRead read;
    read.file = {key.file.device, key.file.inode};
    {
      std::unique_lock lock(mutex_);
      auto it = files_.find(read.file);
      if (it == files_.end() || it->second.day != today || !it->second.addresses.contains(client)) {
        return std::nullopt;
      }
      read.day = it->second.day;
      read.stamp = it->second.stamp;
    }
    std::optional<std::pair<ado::EngineQuery, Value>> query = PageQuery(form, regional_);
    if (!query) return std::nullopt;
    read.database = key.path;
    read.query = std::move(query->first);
    read.params = {std::move(query->second)};
    return read;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> KnownVisitors::AnswerFromRow(const KnownVisitorForm& form,
                                                        const PageRead& read,
                                                        const std::vector<Value>* row,
                                                        HostSession& session,
                                                        const AnswerForm& asked, Charset charset) {
  try {
    // Column 0 is the row id.
    if (row != nullptr && row->size() == read.query.columns.size() + 1) {
      PageRow page(row->begin() + 1, row->end());
      if (form.still_answers(page, read.day, read.stamp)) {
        // The row read is kept (with no commit mark: this engine gives
        // none), and with it the replies made from it, for as long as the
        // reads give the same values: the same row makes the same reply.
        std::optional<uint64_t> version;
        std::shared_ptr<const std::string> kept;
        {
          std::unique_lock lock(mutex_);
          auto it = files_.find(read.file);
          if (it != files_.end() && it->second.day == read.day && it->second.stamp == read.stamp) {
            FileMemory& memory = it->second;
            if (memory.row_mark || memory.row != page) memory.KeepRow(std::nullopt, page);
            version = memory.row_version;
            kept = memory.Kept(form, asked, charset);
          }
        }
        return ReplyKept(form, read.file, version, kept, page, session, asked, charset);
      }
    }
    Drop(read.file, read.day, read.stamp);
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<KnownVisitors::UnitRows> KnownVisitors::Watch(const KnownVisitorForm& form,
                                                            const std::string& folder,
                                                            const std::string& client,
                                                            ado::Workspace& work) {
  const std::shared_ptr<const ParsedTexts> texts = Parsed(form, work.regional());
  std::shared_ptr<ado::RowWatch> page = WatchOf(texts->page, std::nullopt);
  std::shared_ptr<ado::RowWatch> caller = WatchOf(texts->days, Value(client));
  if (!page || !caller) return std::nullopt;
  ado::FileTransaction& file = work.Transaction(form.connection_text(folder), "Start");
  file.Watch(page);
  file.Watch(caller);
  return UnitRows{file.connection().key().file, folder, std::move(page), std::move(caller)};
}

void KnownVisitors::Remember(const KnownVisitorForm& form, const UnitRows& left,
                             const std::string& client, Date today) {
  try {
    CheckPurges();
    bool counted = false;
    for (const ado::RowWatch::Row& row : left.caller->rows()) {
      const std::optional<std::vector<Value>> visitor = row.Known();
      if (visitor && form.counted_on(*visitor, today)) {
        counted = true;
        break;
      }
    }
    if (!counted) return;
    // The page row a read of page_read would give, when the unit knows one
    // row of its key; with more, which one a read gives first is not known.
    std::optional<PageRow> page;
    if (left.page->rows().size() == 1) page = left.page->rows().front().Known();
    if (page) {
      Keep(form, {left.file.device, left.file.inode}, *page, client, today);
      return;
    }
    // A unit that found the caller counted already and counted nothing (a
    // caller counted by another process, or before this one started) need
    // not have read the whole page row: it is read once now, so that the
    // caller's next request is answered from memory and not by the
    // handlers again. A unit that counted always knows it.
    Learn(form, left.folder, client, today);
  } catch (...) {
    // Nothing remembered: the caller is looked up again next time.
  }
}

std::optional<KnownVisitors::PageRow> KnownVisitors::Learn(const KnownVisitorForm& form,
                                                           const std::string& folder,
                                                           const std::string& client, Date today) {
  FileId file;
  PageRow row;
  bool found = false;
  bool stored = false;
  const auto read = [&](ado::PooledConnection& connection) {
    file = {connection.key().file.device, connection.key().file.inode};
    // The page row and the caller's rows of one snapshot.
    connection.engine().Begin(ado::AccessMode::kRead);
    try {
      Select(connection, provider_, form.page_read, std::nullopt, [&](KnownVisitorForm::Row page) {
        row = std::move(page);
        found = true;
        return false;
      });
      Select(connection, provider_, form.visitor_days_read, Value(client),
             [&](const KnownVisitorForm::Row& visitor) {
               stored = form.counted_on(visitor, today);
               return !stored;
             });
      connection.engine().Commit();
    } catch (...) {
      connection.engine().Rollback();
      throw;
    }
  };
  provider_.ReadFile(form.connection_text(folder), read, find_);
  if (!found || !stored || !Keep(form, file, row, client, today)) return std::nullopt;
  return row;
}

bool KnownVisitors::Keep(const KnownVisitorForm& form, const FileId& file, const PageRow& row,
                         const std::string& client, Date today) {
  const std::optional<int64_t> remembered_under = form.remembered_under(row, today);
  if (!remembered_under) return false;
  const int64_t stamp = *remembered_under;
  std::unique_lock lock(mutex_);
  if (files_.size() >= kMaxFiles && !files_.contains(file)) files_.clear();
  FileMemory& memory = files_[file];
  if (memory.addresses.empty() || memory.day != today || memory.stamp != stamp) {
    memory.day = today;
    memory.stamp = stamp;
    memory.addresses.clear();
    memory.KeepRow(std::nullopt, {});
  }
  if (memory.addresses.size() < kMaxAddresses) memory.addresses.insert(client);
  return true;
}

void KnownVisitors::Forget() {
  {
    std::unique_lock lock(mutex_);
    files_.clear();
  }
  std::unique_lock lock(found_mutex_);
  found_.clear();
}

size_t KnownVisitors::size() const {
  std::unique_lock lock(mutex_);
  size_t n = 0;
  for (const auto& [file, memory] : files_) n += memory.addresses.size();
  return n;
}

}  // namespace kq::web
