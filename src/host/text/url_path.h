#include "host/core/ascii.h"
// Request targets: splitting off the query, decoding the path into segments,
// the names never served, and query parameters.
//
// A path is refused (nullopt) when it is not "/"-rooted, holds a bad or
// truncated %-escape, a backslash, a control byte or NUL (raw or encoded), an
// encoded "/" inside a segment, or any segment starting with "." ("." and ".."
// included: the server never walks up, not even inside the site). Empty
// segments ("a//b") are dropped. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// The folder that holds a component's files and database, as it stands in
// URLs: "<folder>/KQ_Counter/<NameInURL>".
inline constexpr std::string_view kComponentFolder = "KQ_Counter";

struct Target {
  std::string_view path;
  std::string_view query;  // without the "?"
};
Target SplitTarget(std::string_view target);

struct UrlPath {
  std::vector<std::string> segments;  // decoded
  bool directory = false;             // the path ends in "/" (or is "/")
};
std::optional<UrlPath> ParseUrlPath(std::string_view raw_path);

// A name the server never serves whatever the letter case: a dot-file, the
// counter database "derediz.mdb" and every file named after it ("-wal",
// "-shm", "-journal", ...).
bool IsHiddenName(std::string_view segment);

// True for the component folder, in any letter case.
bool IsComponentFolder(std::string_view segment);

// The decoded value of the first parameter named `key` (letter case ignored;
// "+" is a blank); "" for a key without "="; a badly escaped value as it
// stands; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace kq
