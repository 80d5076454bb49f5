// ParseConnectionText: reads an ODBC-style connection text such as
// "Driver={Microsoft Access Driver (*.mdb)}; DBQ=C:\site\derediz.mdb;PWD=x;".
//
// The text is a list of key=value parts separated by ';'. Keys ignore letter
// case and surrounding blanks; a value is trimmed of blanks, and a value in
// braces runs to the closing brace ("}}" inside stands for one '}') so it may
// hold ';'. Empty parts are skipped, unknown keys ignored, and the first of
// repeated keys wins; a part without '=' or without a key is refused. Driver,
// DBQ (not empty) and PWD must all be present; in DBQ a '\' separates folders
// and becomes '/'.
//
// Failures throw Error(kConfig). Messages never quote a value of the text, so
// neither the password nor the connection text can reach an error message.
// Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kq::ado {

// The one driver name that selects the embedded engine (letter case ignored).
inline constexpr std::string_view kAccessDriverName = "Microsoft Access Driver (*.mdb)";

struct ConnectionText {
  std::string driver;
  std::string database;  // the file, with '/' separating folders
  std::string password;
};

ConnectionText ParseConnectionText(std::string_view text);

// A connection text with what ParseConnectionText read from it.
struct ReadConnectionText {
  std::string text;
  ConnectionText parsed;
};

// True when the driver name selects the embedded engine.
bool IsAccessDriver(std::string_view driver);

}  // namespace kq::ado
