// FuzzSite: the served site of the fuzz targets that handle requests. A
// temporary folder (under /dev/shm when there is one) holds pages with and
// without counter includes, a folder with an index page, a dot-file, symlinks
// to the database and out of the site, and component folders at the root and
// in "sub/", each with a real encrypted counter database (the one of "sub/"
// with 500 visitors today, so that its statistics page streams). The class
// Default serves them over the SQLCipher engine, through the real dispatcher,
// with a fixed clock and 127.0.0.0/8 and ::1 as trusted proxies.
//
// Made on the first call of Get and kept for the whole process (a fuzzer runs
// millions of inputs on it); the folder is removed at exit. One thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "host/runtime/dispatcher.h"

namespace kq::fuzz {

class FuzzSite {
 public:
  static constexpr std::string_view kPassword = "fuzz-site-password";

  static FuzzSite& Get();

  web::Dispatcher& dispatcher() { return *dispatcher_; }
  const web::Site& site() const { return dispatcher_->site(); }
  // The last line the host logged (a failure's reason), for diagnosis.
  const std::string& last_log() const;

  ~FuzzSite();
  FuzzSite(const FuzzSite&) = delete;
  FuzzSite& operator=(const FuzzSite&) = delete;

 private:
  FuzzSite();
  struct Parts;
  std::filesystem::path dir_;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<web::Dispatcher> dispatcher_;
};

}  // namespace kq::fuzz
