// See charset.h.
#include "host/text/charset.h"

#include <array>
#include <vector>

#include "host/core/ascii.h"
#include "host/core/error.h"
#include "host/text/gb2312.h"
#include "host/text/utf8.h"

namespace kq {
namespace {

// How much of a page a browser pre-scans for its character set.
constexpr size_t kPrescanBytes = 1024;

bool IsBlank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The whole text is checked before anything is appended, so a throw leaves out unchanged. The loop
// relies on DecodeUtf8 to move pos past each character; at keeps the failing character's start for
// the error.
void AppendUtf8(std::string_view utf8, std::string& out) {
  for (size_t pos = 0; pos < utf8.size();) {
    const size_t at = pos;
    if (DecodeUtf8(utf8, pos) < 0) throw InvalidUtf8(utf8, at);
  }
  out.append(utf8);
}

// A page read by a browser's pre-scan: attributes of a tag, one at a time.
class Prescan {
 public:
  explicit Prescan(std::string_view text) : text_(text) {}

  // Walks the text once, and each turn moves pos_ forward. The order of the tests matters: "<!--"
  // would also match "<!", and a meta tag would also pass as any other tag.
  std::optional<std::string> Find() {
    while (pos_ < text_.size()) {
      if (At("<!--")) {
        // The comment ends at the first "-->" after its "<!" ("<!-->" too).
        const size_t end = text_.find("-->", pos_ + 2);
        // A comment still open at the end of the text hides all the rest.
        if (end == std::string_view::npos) return std::nullopt;
        pos_ = end + 3;
      } else if (AtIgnoreCase("<meta") && pos_ + 5 < text_.size() &&
                 (IsBlank(text_[pos_ + 5]) || text_[pos_ + 5] == '/')) {
        // The byte after the name was checked, so "<metadata" does not count as a meta tag.
        pos_ += 5;
        if (auto found = Meta()) return found;
      } else if (At("<") && pos_ + 1 < text_.size() &&
                 (IsLetter(text_[pos_ + 1]) || (text_[pos_ + 1] == '/' && pos_ + 2 < text_.size() &&
                                                IsLetter(text_[pos_ + 2])))) {
        // Another tag: its attribute values hide what they hold.
        while (pos_ < text_.size() && !IsBlank(text_[pos_]) && text_[pos_] != '>') ++pos_;
        // The attributes are read only to get past them: a "<meta charset=x>" inside a quoted
        // value is not taken for a tag.
        while (Attribute()) {
        }
      } else if (At("<!") || At("</") || At("<?")) {
        // Skips to the next '>' for markup such as a doctype, with no regard to quotes.
        const size_t end = text_.find('>', pos_ + 1);
        if (end == std::string_view::npos) return std::nullopt;
        pos_ = end + 1;
      } else {
        ++pos_;
      }
    }
    return std::nullopt;
  }

 private:
  struct Attr {
    std::string name;
    std::string value;
  };

  bool At(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  bool AtIgnoreCase(std::string_view s) const {
    return EqualsIgnoreCase(text_.substr(pos_, s.size()), s);
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  // The meta tag from just after its name; the label it declares, if any.
  std::optional<std::string> Meta() {
    std::vector<std::string> seen;
    bool got_pragma = false;
    // Empty until a label is found; then true if it came from content, which counts only beside
    // http-equiv, or false if it came from charset, which stands alone.
    std::optional<bool> need_pragma;
    std::optional<std::string> charset;
    while (auto attr = Attribute()) {
      bool repeated = false;
      for (const std::string& name : seen) repeated = repeated || name == attr->name;
      // The first attribute of a name wins, so in "charset=gbk charset=utf-8" the second is
      // ignored.
      if (repeated) continue;
      seen.push_back(attr->name);
      if (attr->name == "http-equiv") {
        got_pragma = got_pragma || attr->value == "content-type";
      } else if (attr->name == "content") {
        // A label from content only fills an empty place, while the charset attribute below
        // overwrites, so charset wins in either order.
        if (!charset) {
          if (auto from = FromContent(attr->value)) {
            charset = std::move(from);
            need_pragma = true;
          }
        }
      } else if (attr->name == "charset") {
        charset = attr->value;
        need_pragma = false;
      }
    }
    // Decided after the last attribute, so http-equiv may come before or after content. A content
    // label without it declares nothing, and Find goes on to the next tag.
    if (!need_pragma || (*need_pragma && !got_pragma) || !charset) return std::nullopt;
    return charset;
  }

  // The next attribute of a tag, names and values in lower case; nullopt at
  // the tag's end (or the text's).
  std::optional<Attr> Attribute() {
    while (pos_ < text_.size() && (IsBlank(text_[pos_]) || text_[pos_] == '/')) ++pos_;
    // The '>' is not consumed: further calls keep returning nullopt, and Find steps over it as
    // plain text.
    if (pos_ >= text_.size() || text_[pos_] == '>') return std::nullopt;
    Attr attr;
    for (;; ++pos_) {
      if (pos_ >= text_.size()) return std::nullopt;
      const char c = text_[pos_];
      // An equals sign at the very start is taken as part of the name.
      if (c == '=' && !attr.name.empty()) {
        ++pos_;
        break;
      }
      if (IsBlank(c)) {
        SkipBlanks();
        // Blanks may surround the equals sign, as in "charset = gbk". If none follows, the
        // attribute has no value and pos_ is already at the next one.
        if (pos_ >= text_.size() || text_[pos_] != '=') return attr;
        ++pos_;
        break;
      }
      if (c == '/' || c == '>') return attr;
      attr.name += AsciiLower(c);
    }
    SkipBlanks();
    if (pos_ >= text_.size()) return std::nullopt;
    const char first = text_[pos_];
    if (first == '"' || first == '\'') {
      const size_t end = text_.find(first, pos_ + 1);
      if (end == std::string_view::npos) return std::nullopt;
      attr.value = AsciiLower(text_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return attr;
    }
    // In "charset=>" the value is empty, and the '>' is left to end the tag at the next call.
    if (first == '>') return attr;
    const size_t begin = pos_;
    while (pos_ < text_.size() && !IsBlank(text_[pos_]) && text_[pos_] != '>') ++pos_;
    // A value that runs into the end of the text may be cut short, so it is dropped.
    if (pos_ >= text_.size()) return std::nullopt;
    attr.value = AsciiLower(text_.substr(begin, pos_ - begin));
    return attr;
  }

  // The label in a content value such as "text/html; charset=utf-8".
  static std::optional<std::string> FromContent(std::string_view value) {
    for (size_t at = 0;;) {
      at = value.find("charset", at);
      if (at == std::string_view::npos) return std::nullopt;
      at += 7;
      while (at < value.size() && IsBlank(value[at])) ++at;
      // The word without an equals sign is passed over and the search goes on behind it: "charset;
      // charset=gbk" gives "gbk".
      if (at >= value.size() || value[at] != '=') continue;
      ++at;
      while (at < value.size() && IsBlank(value[at])) ++at;
      if (at >= value.size()) return std::nullopt;
      if (value[at] == '"' || value[at] == '\'') {
        const size_t end = value.find(value[at], at + 1);
        // An opening quote without its partner yields no label.
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(value.substr(at + 1, end - at - 1));
      }
      // An unquoted label ends at a blank or semicolon, so "charset=gbk;x" gives "gbk".
      size_t end = at;
      while (end < value.size() && !IsBlank(value[end]) && value[end] != ';') ++end;
      return std::string(value.substr(at, end - at));
    }
  }

  std::string_view text_;
  // Never exceeds the text's size, which the substr calls in At and AtIgnoreCase need in order not
  // to throw.
  size_t pos_ = 0;
};

}  // namespace

std::optional<Charset> ParseCharset(std::string_view label) {
  static constexpr std::array<std::string_view, 11> kGbk = {
      "chinese", "csgb2312",  "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80",
      "gbk",     "iso-ir-58", "x-gbk",           "cp936",  "euc-cn"};
  static constexpr std::array<std::string_view, 6> kUtf8 = {
      "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
  while (!label.empty() && IsBlank(label.front())) label.remove_prefix(1);
  while (!label.empty() && IsBlank(label.back())) label.remove_suffix(1);
  // Both tables are in lower case and compared whole: " GBK " matches "gbk", while an empty label
  // matches nothing.
  const std::string lower = AsciiLower(label);
  for (std::string_view name : kGbk) {
    if (lower == name) return Charset::kGb2312;
  }
  for (std::string_view name : kUtf8) {
    if (lower == name) return Charset::kUtf8;
  }
  return std::nullopt;
}

std::string_view CharsetName(Charset charset) {
  return charset == Charset::kUtf8 ? "utf-8" : "gb2312";
}

void AppendEncoded(Charset charset, std::string_view utf8, std::string& out) {
  if (charset == Charset::kUtf8) {
    AppendUtf8(utf8, out);
  } else {
    AppendGb2312(utf8, out);
  }
}

// The label comes back in lower case but unchecked, and may name a set that ParseCharset does not
// know. A tag that crosses the limit is seen cut off.
std::optional<std::string> DeclaredCharset(std::string_view page) {
  return Prescan(page.substr(0, kPrescanBytes)).Find();
}

}  // namespace kq
