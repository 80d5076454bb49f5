// ForwardingEngine, ForwardingConnection and ForwardingStatement: wrappers
// of an engine (host/engine/engine.h) that pass every call on to the one they
// wrap, capabilities included (every call of the port is pure, so a call
// left out here fails to compile). A test's engine derives from them and
// overrides only the calls it changes (to fail, count or hold them);
// ForwardingEngine::Wrap is where it wraps each connection that Connect
// opens.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/engine/engine.h"

namespace kq::testing {

class ForwardingStatement : public ado::EngineStatement {
 public:
  explicit ForwardingStatement(std::unique_ptr<ado::EngineStatement> inner)
      : inner_(std::move(inner)) {}
  void Bind(int index, const Value& value) override { inner_->Bind(index, value); }
  bool Step() override { return inner_->Step(); }
  int ColumnCount() const override { return inner_->ColumnCount(); }
  Value Column(int index) const override { return inner_->Column(index); }
  void Reset() noexcept override { inner_->Reset(); }

 private:
  std::unique_ptr<ado::EngineStatement> inner_;
};

class ForwardingConnection : public ado::EngineConnection {
 public:
  explicit ForwardingConnection(std::unique_ptr<ado::EngineConnection> inner)
      : inner_(std::move(inner)) {}
  std::optional<ado::TableInfo> FindTable(std::string_view name) override {
    return inner_->FindTable(name);
  }
  std::unique_ptr<ado::EngineStatement> Prepare(const ado::EngineSql& sql) override {
    return inner_->Prepare(sql);
  }
  void Begin(ado::AccessMode mode) override { inner_->Begin(mode); }
  void Commit() override { inner_->Commit(); }
  bool Rollback() noexcept override { return inner_->Rollback(); }
  void Savepoint() override { inner_->Savepoint(); }
  void ReleaseSavepoint() override { inner_->ReleaseSavepoint(); }
  bool RollbackToSavepoint() noexcept override { return inner_->RollbackToSavepoint(); }
  bool InTransaction() const override { return inner_->InTransaction(); }
  int64_t LastInsertRowId() const override { return inner_->LastInsertRowId(); }
  int64_t Changes() const override { return inner_->Changes(); }
  std::optional<CommitMark> LastCommit() override { return inner_->LastCommit(); }
  std::optional<std::pair<Date, TimeOfDay>> ServerTime() override { return inner_->ServerTime(); }
  uint64_t Unit() const override { return inner_->Unit(); }
  std::optional<Error> Undone(uint64_t unit) const override { return inner_->Undone(unit); }
  void ReadAhead(const ado::EngineSql& sql, const std::optional<Value>& literal) override {
    inner_->ReadAhead(sql, literal);
  }

 private:
  std::unique_ptr<ado::EngineConnection> inner_;
};

class ForwardingEngine : public ado::Engine {
 public:
  explicit ForwardingEngine(std::shared_ptr<ado::Engine> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<ado::EngineConnection> Connect(const std::string& path,
                                                 const std::string& password) override {
    const std::optional<ado::FileIdentity> file = std::exchange(connecting_file_, std::nullopt);
    return Wrap(file ? inner_->ConnectFile(path, password, *file)
                     : inner_->Connect(path, password));
  }
  // Through Connect, so that a test's own Connect sees every open; the inner
  // engine still checks the file.
  std::unique_ptr<ado::EngineConnection> ConnectFile(const std::string& path,
                                                     const std::string& password,
                                                     const ado::FileIdentity& file) override {
    connecting_file_ = file;
    struct Clear {
      ~Clear() { connecting_file_.reset(); }
    } clear;
    return Connect(path, password);
  }
  std::string Translate(const ado::EngineQuery& query) const override {
    return inner_->Translate(query);
  }
  std::chrono::milliseconds BusyTimeout() const override { return inner_->BusyTimeout(); }
  bool ReadsAhead() const override { return inner_->ReadsAhead(); }
  std::string DatabaseName(const std::string& path) const override {
    return inner_->DatabaseName(path);
  }
  void SetNoticeLog(std::function<void(std::string_view)> log) override {
    inner_->SetNoticeLog(std::move(log));
  }
  bool ReadsPipelined() const override { return inner_->ReadsPipelined(); }
  std::unique_ptr<ado::PipelinedReader> OpenReader(const std::string& path,
                                                   const ado::EngineQuery& query) override {
    return inner_->OpenReader(path, query);
  }
  std::optional<ado::FileIdentity> Locate(const std::string& path,
                                          const char* source) const override {
    return inner_->Locate(path, source);
  }
  void CreateDatabase(const std::string& path, const std::string& password,
                      std::string_view schema_sql, std::string_view initial_sql,
                      Date first_day) override {
    inner_->CreateDatabase(path, password, schema_sql, initial_sql, first_day);
  }

 protected:
  // Each connection Connect opens, as the test wants it; unchanged here.
  virtual std::unique_ptr<ado::EngineConnection> Wrap(
      std::unique_ptr<ado::EngineConnection> connection) {
    return connection;
  }

 private:
  std::shared_ptr<ado::Engine> inner_;
  // The file ConnectFile asked for, while its Connect runs on this thread.
  static inline thread_local std::optional<ado::FileIdentity> connecting_file_;
};

}  // namespace kq::testing
