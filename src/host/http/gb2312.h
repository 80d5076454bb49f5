// The GB2312 encoder: the one place where the host's UTF-8 text becomes the
// bytes sent to browsers (EUC-CN form, the bytes of code page 936 for every
// character GB2312 holds).
//
// ASCII stays as it is; each character of the GB2312 grid becomes its two
// bytes (0xA1-0xFE each), as code page 936 reads them (so the bytes match
// iconv "GBK" for every such character); a character outside the grid, and
// every byte that is not part of valid UTF-8, becomes one '?'. Pure; thread-safe (the table is
// built once, on first use, and never changes).
#pragma once

#include <string>
#include <string_view>

namespace kq::http {

std::string EncodeGb2312(std::string_view utf8);

}  // namespace kq::http
