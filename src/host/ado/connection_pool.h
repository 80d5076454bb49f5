// ConnectionPool: idle physical connections per database file, shared by
// every workspace of a Provider. Lease hands out an idle connection opened on
// the same file with the same password, or connects anew; Return keeps a
// connection for the next lease, at most kMaxIdlePerFile per file (the rest
// are closed). Idle connections to a file that has since been replaced are
// closed at the next lease of that path. Thread-safe.
//
// The writers of one file (by path) meet at the file's WriteBatch, where
// they take turns and share commits; writers of other processes still meet
// at the engine's lock.
//
// The pool also carries what every workspace needs of its Provider (the
// engine and the regional settings), so a workspace kept alive by a session
// never outlives them, and the connection texts read so far: every request
// names its file with the same few texts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/ado/connection_text.h"
#include "host/ado/engine.h"
#include "host/ado/physical_connection.h"
#include "host/ado/write_batch.h"
#include "host/regional.h"

namespace kq::ado {

class ConnectionPool {
 public:
  // Enough for every thread of a busy server to find one idle.
  static constexpr size_t kMaxIdlePerFile = 32;
  static constexpr size_t kMaxTexts = 16;

  ConnectionPool(RegionalSettings regional, std::shared_ptr<Engine> engine);

  std::unique_ptr<PhysicalConnection> Lease(const FileKey& key);
  // Only a connection with no transaction open may come back.
  void Return(std::unique_ptr<PhysicalConnection> connection) noexcept;

  // The write batch of the file at this path; lives as long as the pool.
  WriteBatch& Batch(const std::string& path);

  // A connection text as ParseConnectionText reads it (and fails on it),
  // kept for the next time at most kMaxTexts texts, the oldest dropped first.
  std::shared_ptr<const ReadConnectionText> ReadText(std::string_view text);

  Engine& engine() const { return *engine_; }
  const RegionalSettings& regional() const { return regional_; }

 private:
  const RegionalSettings regional_;
  const std::shared_ptr<Engine> engine_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<PhysicalConnection>>> idle_;  // by path
  std::map<std::string, std::unique_ptr<WriteBatch>> batches_;                    // by path
  std::mutex texts_mutex_;
  std::vector<std::shared_ptr<const ReadConnectionText>> texts_;  // oldest first
};

}  // namespace kq::ado
