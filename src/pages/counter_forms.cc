/*
 * Renders today's and the total count as JSON, as an SVG badge or as a page snippet, and holds the
 * browser script that fills marked elements from the JSON. CountsInForm picks the form; for the
 * badge it first takes labels from the query, which CleanLabel filters and shortens. The counts
 * arrive as text and may be empty or not numeric, so each form escapes them in its own way:
 * JsonCount for JSON, EscapeHtml for the badge and the snippet.
 */
#include "pages/counter_forms.h"

#include <charconv>
#include <cstdint>

#include "host/text/html_escape.h"
#include "host/text/url_path.h"
#include "host/text/utf8.h"
#include "pages/snippet.h"

namespace kq::pages {
namespace {

// Needs a code point of 0 or more: a negative one would turn into a huge unsigned value and take
// the four-byte branch. U+4ECA takes three bytes: 0xE0 | 4, 0x80 | 0x3B, 0x80 | 0x0A, that is E4
// BB 8A.
void AppendUtf8(int32_t c, std::string& out) {
  const auto u = static_cast<uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

// At most kMaxLabelChars characters of valid UTF-8 that XML can hold.
std::string CleanLabel(std::string_view raw) {
  std::string out;
  size_t pos = 0;
  size_t chars = 0;
  while (pos < raw.size() && chars < kMaxLabelChars) {
    int32_t c = DecodeUtf8(raw, pos);
    // Must come before the next test, whose c < 0x20 would otherwise drop malformed input silently
    // instead of showing a replacement character.
    if (c < 0) c = 0xFFFD;
    // Skipped characters do not count towards kMaxLabelChars.
    if (c < 0x20 || c == 0x7F || c == 0xFFFE || c == 0xFFFF) continue;  // not in XML, or a break
    AppendUtf8(c, out);
    ++chars;
  }
  return out;
}

// A text's width in tenths of a pixel at the badge's font: wide (East Asian)
// characters take a full em, others a little more than half.
int TextWidth(std::string_view utf8) {
  int width = 0;
  size_t pos = 0;
  while (pos < utf8.size()) {
    const int32_t c = DecodeUtf8(utf8, pos);
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x1F300;
    // Malformed input decodes to a negative value and counts as narrow. Two wide characters give
    // 220, the digits "12" give 140.
    width += wide ? 110 : 70;
  }
  return width;
}

bool IsWholeNumber(std::string_view text) {
  size_t i = text.starts_with('-') ? 1 : 0;
  // Refuses "" and a lone "-". Up to 18 digits fit a signed 64-bit integer whatever the digits
  // are.
  if (i == text.size() || text.size() - i > 18) return false;
  // JSON numbers have no leading zeros: "0" passes, "007" does not.
  if (text[i] == '0' && text.size() - i > 1) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

}  // namespace

CountLabels LabelsFromQuery(std::string_view query) {
  CountLabels labels;
  if (auto today = QueryValue(query, "today_label")) {
    // A label with nothing left after cleaning keeps the default from CountLabels.
    if (std::string clean = CleanLabel(*today); !clean.empty()) labels.today = std::move(clean);
  }
  if (auto total = QueryValue(query, "total_label")) {
    if (std::string clean = CleanLabel(*total); !clean.empty()) labels.total = std::move(clean);
  }
  return labels;
}

std::string JsonString(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : utf8) {
    // Without the cast, a signed char of a multi-byte character would be negative and pass for a
    // control character. As it is, bytes from 0x80 up are copied unchanged and the text stays
    // UTF-8.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else if (c == '<') {
      out += "\\u003c";  // never "</script>" in a page that inlines it
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// An empty count gives null, "42" the number 42, and "007" the string "007". CounterScript fills
// in numbers only, so for the other two the page keeps what it had.
std::string JsonCount(std::string_view count) {
  if (count.empty()) return "null";
  if (IsWholeNumber(count)) return std::string(count);
  return JsonString(count);
}

std::string CountsJson(std::string_view today, std::string_view total, bool counted) {
  std::string out = "{\"today\":";
  out.append(JsonCount(today));
  out.append(",\"total\":");
  out.append(JsonCount(total));
  out.append(",\"counted\":");
  out.append(counted ? "true" : "false");
  out.append("}");
  return out;
}

std::string CountsSvg(std::string_view today, std::string_view total, const CountLabels& labels) {
  // Four cells, label and count twice; each as wide as its text and a margin.
  const std::string_view texts[4] = {labels.today, today, labels.total, total};
  int text_widths[4];
  int widths[4];
  int all = 0;
  for (int i = 0; i < 4; ++i) {
    text_widths[i] = TextWidth(texts[i]);
    // Rounds tenths up to whole pixels and adds 10: a text of 140 gives 239 / 10 + 1 = 24, which
    // is 14 for the text and 10 for the margins.
    widths[i] = (text_widths[i] + 99) / 10 + 1;  // pixels, 5 either side
    all += widths[i];
  }
  std::string out;
  out.reserve(900 + 2 * (labels.today.size() + labels.total.size()));
  const auto number = [&out](int n) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
  };
  out.append("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"");
  number(all);
  out.append("\" height=\"20\"><title>");
  out.append(EscapeHtml(labels.today)).append(": ").append(EscapeHtml(today)).append(", ");
  out.append(EscapeHtml(labels.total)).append(": ").append(EscapeHtml(total));
  out.append("</title>");
  int x = 0;
  for (int i = 0; i < 4; ++i) {
    out.append("<rect x=\"");
    number(x);
    out.append("\" width=\"");
    number(widths[i]);
    out.append(i % 2 == 0 ? "\" height=\"20\" fill=\"#555\"/>"
                          : "\" height=\"20\" fill=\"#007ec6\"/>");
    x += widths[i];
  }
  // The text at ten times its size, scaled down: its places in tenths.
  out.append(
      "<g fill=\"#fff\" text-anchor=\"middle\" font-family=\"Verdana,DejaVu Sans,sans-serif\" "
      "font-size=\"110\" transform=\"scale(.1)\">");
  x = 0;
  for (int i = 0; i < 4; ++i) {
    out.append("<text x=\"");
    // The middle of the cell in tenths, to suit the middle anchor: a cell at x = 30 that is 24
    // wide gives 300 + 120 = 420.
    number(x * 10 + widths[i] * 5);
    out.append("\" y=\"140\" textLength=\"");
    // Makes the viewer fit the text to the estimated width, so a font with other measures still
    // stays within its cell.
    number(text_widths[i]);
    out.append("\">").append(EscapeHtml(texts[i])).append("</text>");
    x += widths[i];
  }
  out.append("</g></svg>");
  return out;
}

std::string CountsInForm(std::string_view form, std::string_view query, bool counted,
                         std::string_view view_url, std::string_view today,
                         std::string_view total) {
  if (form == kJsonForm) return CountsJson(today, total, counted);
  if (form == kSvgForm) return CountsSvg(today, total, LabelsFromQuery(query));
  // Any other form name ends here, so an unknown one yields the snippet rather than an error.
  return CounterSnippet(counted ? kSnippetSameWindow : kSnippetNewWindow, view_url,
                        EscapeHtml(today), EscapeHtml(total));
}

std::string_view CounterScript() {
  // The script finds its data from its own address: "c.js?a=1" becomes "c.json?a=1", and a
  // fragment is dropped. If the address has no such ending it stops, as it does without fetch. A
  // failed request is swallowed and leaves the page's own text in place.
  static constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  var me = document.currentScript;
  if (!me || !me.src || typeof fetch !== "function") return;
  var url = me.src.replace(/\.js(\?[^#]*)?(#.*)?$/, ".json$1");
  if (url === me.src) return;
  fetch(url, { credentials: "omit", cache: "no-store" })
    .then(function (reply) {
      if (!reply.ok) throw new Error("counter " + reply.status);
      return reply.json();
    })
    .then(function (counts) {
      function fill() {
        var marked = document.querySelectorAll("[data-kq-counter]");
        for (var i = 0; i < marked.length; i++) {
          var name = marked[i].getAttribute("data-kq-counter");
          if ((name === "today" || name === "total") && typeof counts[name] === "number") {
            marked[i].textContent = String(counts[name]);
          }
        }
      }
      if (document.readyState === "loading") {
        document.addEventListener("DOMContentLoaded", fill);
      } else {
        fill();
      }
    })
    .catch(function () {});
})();
)JS";
  return kScript;
}

}  // namespace kq::pages
