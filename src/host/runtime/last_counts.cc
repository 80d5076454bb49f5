// See last_counts.h.
#include "host/runtime/last_counts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "host/core/error.h"
#include "host/files/open_without_links.h"
#include "host/pool/pooled_connection.h"

namespace kq::web {
namespace {

// One process writes a folder's temporary files one at a time: their names
// hold the process id only, so a crash leaves at most one of each behind,
// which the next write takes over.
std::mutex& WriteMutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw Error(ErrorCode::kHost, "LastCounts",
              what + " " + path + ": " + std::string(std::strerror(error)));
}

void WriteOne(int folder, const std::string& folder_path, const LastCountsForm::File& file,
              Charset charset) {
  // A slash could lead out of the folder. Refusing a leading dot rules out "." and ".." and keeps
  // a final name from ever equalling a temporary one.
  if (file.name.empty() || file.name.find('/') != std::string::npos || file.name.front() == '.') {
    throw Error(ErrorCode::kHost, "LastCounts", "not a file name of the folder: " + file.name);
  }
  std::string encoded;
  if (file.in_counter_charset) AppendEncoded(charset, file.bytes, encoded);
  const std::string& bytes = file.in_counter_charset ? encoded : file.bytes;
  // For "counts.txt" in process 4321 this is ".counts.txt.4321", in the same folder because a
  // rename cannot cross file systems.
  const std::string temporary =
      std::string(".").append(file.name).append(".").append(std::to_string(::getpid()));
  const std::string path = folder_path + "/" + file.name;
  // O_TRUNC empties a leftover of the same name, and O_NOFOLLOW makes the open fail when a link
  // stands there. Going by the descriptor keeps to the folder that was opened, even if its path is
  // renamed meanwhile.
  const Descriptor out(::openat(folder, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.fd < 0) Fail("cannot make a temporary file for", path, errno);
  // For the front server, whatever the process's umask: the file holds what
  // every visitor sees.
  if (::fchmod(out.fd, 0644) != 0) Fail("cannot make readable", path, errno);
  size_t written = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped. Empty
  // content skips it and gives an empty file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(out.fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before unlinkat can change errno; a write that returns 0 sets none, so EIO is
      // reported.
      const int error = n < 0 ? errno : EIO;
      ::unlinkat(folder, temporary.c_str(), 0);
      Fail("cannot write", path, error);
    }
    written += static_cast<size_t>(n);
  }
  // Only a whole file takes the name.
  if (::renameat(folder, temporary.c_str(), folder, file.name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    Fail("cannot rename a temporary file to", path, error);
  }
}

}  // namespace

void WriteLastCountsFiles(const std::string& folder, const std::vector<LastCountsForm::File>& files,
                          Charset charset) {
  const Descriptor at(OpenWithoutLinks(folder, true));
  if (at.fd < 0) Fail("cannot open the folder", folder, errno);
  std::lock_guard lock(WriteMutex());
  for (const LastCountsForm::File& file : files) WriteOne(at.fd, folder, file, charset);
}

// thread_ is the last member declared, so everything Run uses is built before the thread starts.
LastCounts::LastCounts(ado::Provider& provider, const RegionalSettings& regional, Charset charset,
                       LogSink& log, std::chrono::milliseconds interval)
    : provider_(provider),
      regional_(regional),
      charset_(charset),
      log_(log),
      interval_(interval),
      thread_([this] { Run(); }) {}

LastCounts::~LastCounts() {
  {
    // Set under mutex_, so Run cannot check stopping_, miss the change and then sleep through the
    // notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LastCounts::Counted(const std::shared_ptr<const LastCountsForm>& form,
                         const std::string& folder) {
  if (!form) return;
  try {
    Folder* entry = nullptr;
    {
      std::shared_lock lock(folders_mutex_);
      auto it = folders_.find(folder);
      if (it != folders_.end()) entry = it->second.get();
    }
    if (!entry) {
      std::unique_lock lock(folders_mutex_);
      // Another thread may have added the folder between the two locks, so only an empty entry is
      // filled. Entries are never erased and each Folder has its own allocation, so the pointers
      // in marked_ stay valid when the map grows.
      std::unique_ptr<Folder>& made = folders_[folder];
      if (!made) {
        made = std::make_unique<Folder>();
        made->form = form;
        made->path = folder;
      }
      entry = made.get();
    }
    // Marked already: the writer has yet to read the row, and will see this
    // count's commit when it does.
    if (entry->marked.exchange(true)) return;
    {
      std::lock_guard lock(mutex_);
      marked_.push_back(entry);
    }
    wake_.notify_one();
  } catch (...) {
    // Out of memory: the files stay as they were until a later count.
  }
}

// Holds mutex_ while it picks folders, and releases it for the reads and writes, so a slow disk or
// database does not hold up Counted.
void LastCounts::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<Folder*> due;
    for (auto it = marked_.begin(); it != marked_.end();) {
      // With an interval of 1 s, a folder written at 10.0 s and marked at 10.3 s is due at 11.0 s.
      const auto at = (*it)->written + interval_;
      if (stopping_ || at <= now) {
        due.push_back(*it);
        it = marked_.erase(it);
      } else {
        if (!next || at < *next) next = at;
        ++it;
      }
    }
    if (due.empty()) {
      // Stopping makes every marked folder due, so an empty list here means nothing is left to
      // write.
      if (stopping_) return;
      if (next) {
        wake_.wait_until(lock, *next);
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    lock.unlock();
    std::vector<Folder*> again;
    for (Folder* folder : due) {
      // Unmarked before the read: a count committed after this mark sees
      // it cleared and marks the folder again.
      folder->marked.store(false);
      const bool written = Write(*folder);
      // Set after a failure as well, so a retry waits out the interval too, unless the thread is
      // stopping.
      folder->written = std::chrono::steady_clock::now();
      if (written) {
        // With kTries at 3, the first and second failures in a row queue the folder again, the
        // third does not. If the exchange finds the mark set, Counted has marked the folder
        // meanwhile and queues it itself; a second entry would write it twice.
        folder->failures = 0;
      } else if (++folder->failures < kTries && !folder->marked.exchange(true)) {
        again.push_back(folder);
      }
    }
    lock.lock();
    marked_.insert(marked_.end(), again.begin(), again.end());
  }
}

bool LastCounts::Write(Folder& folder) {
  try {
    const LastCountsForm& form = *folder.form;
    std::optional<KnownVisitorForm::Row> row;
    provider_.ReadFile(form.connection_text(folder.path), [&](ado::PooledConnection& connection) {
      connection.Select(form.page_read, provider_.regional(), provider_.engine(), std::nullopt,
                        [&](const ado::EngineStatement& statement, const ado::QueryPlan& plan) {
                          KnownVisitorForm::Row fields;
                          fields.reserve(plan.fields.size());
                          for (size_t i = 0; i < plan.fields.size(); ++i) {
                            fields.push_back(statement.Column(static_cast<int>(i) + 1));
                          }
                          row = std::move(fields);
                          return false;
                        });
    });
    // Caught below, so a missing row is logged and tried again like a failed write.
    if (!row) throw Error(ErrorCode::kNotFound, "LastCounts", "the page row is missing");
    const std::vector<LastCountsForm::File> files = form.files(regional_, *row);
    WriteLastCountsFiles(folder.path, files, charset_);
    writes_.fetch_add(1);
    // Cleared on success, so the same failure is logged again if it comes back later.
    folder.last_error.clear();
    return true;
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (what != folder.last_error) {
      log_.Line("warning the latest counts of " + LogSafe(folder.path) +
                " were not written: " + LogSafe(what));
      folder.last_error = what;
    }
    return false;
  }
}

}  // namespace kq::web
