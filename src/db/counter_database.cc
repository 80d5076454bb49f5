/*
 * Turns the current folder and the stored password into a connection text, then opens a record set
 * or a command's connection with it, leaving the objects in members for the derived handlers.
 */
#include "db/counter_database.h"

#include "host/core/text.h"

namespace kq::db {

// Values go in verbatim, so the password must be one the text can carry unchanged; folder
// "C:\site" gives "DBQ=C:\site\derediz.mdb".
std::string ConnectionText(std::string_view folder, std::string_view password) {
  return Concat("Driver={Microsoft Access Driver (*.mdb)}; DBQ=", folder, "\\", kDatabaseFileName,
                ";PWD=", password, ";");
}

void CounterDatabase::DB_RST() {
  CONN_TEXT = ConnectionText(Server().MapPath("."), db_password_);
  REC_SET = Server().CreateObjectAs<ado::Recordset>("ADODB.Recordset");
  REC_SET->CursorType = ado::adOpenStatic;
  REC_SET->CursorLocation = ado::adUseClient;
  REC_SET->LockType = ado::adLockOptimistic;
  REC_SET->Open(SQL_TEXT, CONN_TEXT);
  // Stored only after Open succeeds: if Open throws, the session keeps its earlier entry.
  Session().Set(kSessionRecordsetKey, REC_SET.ref());
  REC_SET = Session().GetAs<ado::Recordset>(kSessionRecordsetKey);
}

void CounterDatabase::DB_COM() {
  CONN_TEXT = ConnectionText(Server().MapPath("."), db_password_);
  DB_CONN = Server().CreateObjectAs<ado::Connection>("ADODB.Connection");
  DB_CONN->Open(CONN_TEXT);
  DB_CMD = Server().CreateObjectAs<ado::Command>("ADODB.Command");
  // The command keeps its own reference to the connection, and Execute fails unless that
  // connection is open.
  DB_CMD->ActiveConnection(DB_CONN.ref());
}

}  // namespace kq::db
