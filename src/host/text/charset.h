// Character sets of what the counter sends: the bytes a component's text
// becomes, and the set a counted page declares for itself.
//
// Two sets are made: GB2312 (gb2312.h) and UTF-8, the host's own text as it
// is, checked to be valid UTF-8. Labels are matched as browsers match them,
// without regard to case or surrounding blanks: the GBK family ("gb2312",
// "gbk", "x-gbk", "cp936", "euc-cn", "csgb2312", "chinese", "gb_2312",
// "gb_2312-80", "iso-ir-58", "csiso58gb231280") names GB2312 output, whose
// bytes every such decoder reads alike; "utf-8", "utf8" and the
// "unicode-1-1-utf-8" family name UTF-8. Any other label is unknown here.
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kq {

enum class Charset { kGb2312, kUtf8 };

// The set a label names; nullopt for one not listed above.
std::optional<Charset> ParseCharset(std::string_view label);

// The name sent in Content-Type: "gb2312" or "utf-8".
std::string_view CharsetName(Charset charset);

// Appends the bytes of `utf8` in `charset` to `out`. A character the set
// cannot hold, or bytes that are not valid UTF-8, throw Error(kHost,
// "Response.Write") naming it and its offset; `out` is then left as it was.
void AppendEncoded(Charset charset, std::string_view utf8, std::string& out);

// The label a page declares in its first 1024 bytes, as a browser's
// pre-scan finds it: the first <meta charset=...>, or <meta
// http-equiv="Content-Type" content="...; charset=..."> (tag and attribute
// names in any case; values quoted or not), outside comments and other
// tags' attribute values. nullopt: none declared.
std::optional<std::string> DeclaredCharset(std::string_view page);

}  // namespace kq
