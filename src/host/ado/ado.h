// The data-access objects the counter's handlers use: Recordset, Connection
// and Command, made by the host from the ProgIDs "ADODB.Recordset",
// "ADODB.Connection" and "ADODB.Command".
//
// Every object belongs to the unit of work (Workspace) of the request that
// created it: workspace.h states what that means for files, transactions,
// locks and the objects' end. Objects are used by one thread at a time;
// errors are thrown as kq::Error.
//
// Connection text: "Driver={Microsoft Access Driver (*.mdb)};
// DBQ=<folder>\derediz.mdb;PWD=<password>;" (connection_text.h). An unknown
// driver, a missing key or a missing file is a clear error; opening never
// creates a file.
//
// SQL texts: the Access SQL subset of the counter (access_sql.h). A record
// set opens a SELECT; a Command runs the one DELETE. Literals reach the
// engine as bound values only.
//
// Life cycle of a record set:
//   1. CursorType, CursorLocation and LockType are accepted as set: every
//      set behaves as static, client-side, optimistic (3, 3, 3);
//   2. Open(sql, connection_text): runs the query; the first row, if any, is
//      current. Rows are read lazily but the set sees the rows as they were
//      when it was opened;
//   3. read fields by name (a read returns assignments not yet saved), move
//      with MoveNext until Eof;
//   4. AddNew makes a new empty row current; assigning fields makes them
//      pending; Update writes the pending values (an insert for a new row, an
//      update of that row otherwise) and may be called again on the same row;
//      moving off a row (MoveNext, AddNew) saves its pending values first;
//   5. Close drops pending values. The object stays referenced and can be
//      opened again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/core/object.h"
#include "host/core/value.h"

namespace kq::ado {

class Workspace;
class RecordsetImpl;
class FileTransaction;

inline constexpr int adOpenStatic = 3;
inline constexpr int adUseClient = 3;
inline constexpr int adLockOptimistic = 3;

class Recordset final : public Object {
 public:
  explicit Recordset(std::shared_ptr<Workspace> workspace);
  ~Recordset() override;

  int CursorType = 0;
  int CursorLocation = 2;
  int LockType = 1;

  void Open(std::string_view source, std::string_view connection_text);
  void Close();
  bool IsOpen() const;

  // -1 when the result has no row, the 1-based position of the current row
  // otherwise.
  int64_t AbsolutePosition() const;
  bool Eof() const;
  void MoveNext();

  // The current row's value of a column or alias (letter case ignored).
  Value Field(std::string_view name) const;
  // Sets a column of the current row, pending until Update.
  void SetField(std::string_view name, const Value& value);

  void AddNew();
  void Update();

  // rs["TOTAL"] reads, rs["TOTAL"] = v assigns: the default member of a
  // record set, its Fields item's Value.
  class FieldRef {
   public:
    FieldRef(Recordset& rs, std::string_view name) : rs_(rs), name_(name) {}
    operator Value() const { return rs_.Field(name_); }  // NOLINT(google-explicit-constructor)
    FieldRef& operator=(Value v) {
      rs_.SetField(name_, v);
      return *this;
    }
    FieldRef& operator=(const FieldRef& other) { return *this = Value(other); }

   private:
    Recordset& rs_;
    std::string_view name_;
  };
  FieldRef operator[](std::string_view name) { return FieldRef(*this, name); }
  Value operator[](std::string_view name) const { return Field(name); }

 private:
  std::shared_ptr<Workspace> workspace_;
  std::unique_ptr<RecordsetImpl> impl_;
};

class Connection final : public Object {
 public:
  explicit Connection(std::shared_ptr<Workspace> workspace);
  ~Connection() override;
  void Open(std::string_view connection_text);
  void Close();
  bool IsOpen() const;

  // The unit of work's transaction on the file this connection names; for
  // Command. Error(kClosed) when the connection is not open.
  FileTransaction& transaction() const;

 private:
  std::shared_ptr<Workspace> workspace_;
  FileTransaction* transaction_ = nullptr;
};

class Command final : public Object {
 public:
  explicit Command(std::shared_ptr<Workspace> workspace);
  ~Command() override;

  std::string CommandText;
  // Sets the connection the command runs on, by reference.
  void ActiveConnection(std::shared_ptr<Connection> connection);
  // Runs CommandText, a DELETE, at once in the transaction of the active
  // connection; another statement is Error(kInvalidArgument), no open
  // connection Error(kClosed).
  void Execute();

  // How many statements commands of this process have run so far, in any
  // unit of work (each is a delete).
  static uint64_t DeletesRun();

 private:
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<Connection> connection_;
};

}  // namespace kq::ado
