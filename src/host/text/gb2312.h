// The GB2312 encoder: the one place where the host's UTF-8 text becomes the
// bytes sent to browsers, in the EUC-CN form.
//
// ASCII stays as it is; each character of the GB2312 grid becomes its two
// bytes (0xA1-0xFE each), as code page 936 reads them (the bytes of iconv
// "GBK" for every such character). A character outside the grid, or bytes
// that are not valid UTF-8, cannot be sent: the encoder throws Error(kHost,
// "Response.Write") naming the character (or the byte) and its offset. Pure;
// thread-safe (the table is built once, on first use, and never changes).
#pragma once

#include <string>
#include <string_view>

namespace kq {

// Appends the bytes of `utf8` to `out`. On an error, `out` is left as it was.
void AppendGb2312(std::string_view utf8, std::string& out);

// The bytes of `utf8`; throws as AppendGb2312 does.
std::string EncodeGb2312(std::string_view utf8);

}  // namespace kq
