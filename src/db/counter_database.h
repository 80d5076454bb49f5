// CounterDatabase: how the counter's handlers reach their database file.
//
// The base of the class Default. It holds the five instance variables of the
// database access and its two operations:
//   DB_RST - opens REC_SET on SQL_TEXT: a new record set (static, client-side,
//            optimistic) on the database file beside the served component,
//            in the request's one transaction on that file (ado/workspace.h),
//            kept also in the session under "RST". A set still open in
//            REC_SET is the caller's to close first.
//   DB_COM - opens DB_CONN on the database file (the same transaction) and
//            makes DB_CMD a command on it; the caller sets CommandText and
//            calls Execute.
// Both rebuild CONN_TEXT from Server.MapPath(".") on every call, so each
// request uses the file of its own folder. Failures are thrown (kq::Error)
// and end the handler. One instance serves one request on one thread.
#pragma once

#include <string>
#include <string_view>

#include "host/ado/ado.h"
#include "host/component/webclass.h"
#include "host/core/object.h"

namespace kq::db {

inline constexpr std::string_view kDatabaseFileName = "derediz.mdb";
inline constexpr std::string_view kSessionRecordsetKey = "RST";

// The connection text for the database file in a folder.
std::string ConnectionText(std::string_view folder, std::string_view password);

class CounterDatabase : public WebClass {
 public:
  // The password protects the database file; it is a secret and never shown.
  explicit CounterDatabase(std::string db_password) : db_password_(std::move(db_password)) {}

  void DB_RST();
  void DB_COM();

 protected:
  std::string CONN_TEXT;
  std::string SQL_TEXT;
  ObjectVar<ado::Recordset> REC_SET;
  ObjectVar<ado::Command> DB_CMD;
  ObjectVar<ado::Connection> DB_CONN;

 private:
  std::string db_password_;
};

}  // namespace kq::db
