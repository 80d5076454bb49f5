// CounterSite: a site folder with one real counter database
// (ROOT/KQ_Counter/derediz.mdb), served by the real host: the dispatcher,
// the component runner and the class Default over any engine a test hands in
// (the SQLCipher engine, or a FailingEngine around it), with a fixed clock.
//
// Around it, what a fault test needs to judge a run: the stored state as one
// text (the page row and the visitor rows), an integrity check, and a saved
// copy of the file to put back before each run. Those read the file through
// a fresh connection of an engine of their own, never through the host's
// pool. One thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ado/provider.h"
#include "host/component/registry.h"
#include "host/core/clock.h"
#include "host/core/regional.h"
#include "host/engine/engine.h"
#include "host/logs/log.h"
#include "host/runtime/dispatcher.h"
#include "host/sqlcipher/sqlcipher_engine.h"
#include "support/temp_site.h"

namespace kq::testing {

inline constexpr char kSitePassword[] = "fault-test-secret";

class CounterSite {
 public:
  // A new database with counting from `first_day`, in a new temporary folder
  // below `parent` (the system's temporary folder when empty).
  explicit CounterSite(Date first_day = Date::FromYmd(2026, 1, 1),
                       const std::filesystem::path& parent = {});
  ~CounterSite();
  CounterSite(const CounterSite&) = delete;
  CounterSite& operator=(const CounterSite&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path database() const { return root_ / "KQ_Counter" / "derediz.mdb"; }

  // The host of one process: a Provider (with its pool) over `engine` and
  // the dispatcher of the site. `password` is the one the component uses;
  // `clock_step_back` as the setting clock_step_back_s.
  struct Host {
    std::unique_ptr<ado::Provider> provider;
    ComponentRegistry registry;
    web::MemoryLog log;
    std::unique_ptr<web::Dispatcher> dispatcher;
    web::HttpReply Get(const std::string& target, const std::string& client);
  };
  std::unique_ptr<Host> MakeHost(std::shared_ptr<ado::Engine> engine,
                                 const std::string& password = kSitePassword,
                                 std::chrono::seconds clock_step_back = std::chrono::seconds(600));

  // Runs SQL on the file through a fresh connection, binding the values.
  void Exec(const std::string& sql, const std::vector<Value>& values = {});
  // The page row and the visitor rows (sorted) as text; throws kq::Error
  // when the file cannot be read.
  std::string State();
  // "ok" for an intact file, else what the engine reports.
  std::string IntegrityCheck();
  // The bytes of the file (empty when it cannot be read), read through
  // SQLite's own file layer: safe while a host has connections open on it,
  // where an open and close of a descriptor of our own would drop their locks.
  std::string Bytes() const;

  // Keeps a copy of the file as it is now (with no connection open), and puts
  // it back (removing any -wal and -shm file).
  void SaveCopy();
  void RestoreCopy();

  void SetClock(Instant at) { clock_.Set(at); }
  const RegionalSettings& regional() const { return regional_; }
  const std::shared_ptr<sqlcipher::SqlCipherEngine>& engine() const { return engine_; }

 private:
  TempSite temp_;
  std::filesystem::path root_;
  RegionalSettings regional_ = RegionalSettings::Create();
  FixedClock clock_{Instant{Date::FromYmd(2026, 3, 5), TimeOfDay::FromHms(10, 0, 0)}};
  std::shared_ptr<sqlcipher::SqlCipherEngine> engine_;   // the host's real engine
  std::shared_ptr<sqlcipher::SqlCipherEngine> checker_;  // for State and IntegrityCheck
};

}  // namespace kq::testing
