// A tokenizer and a recursive-descent parser over the token stream. Every
// failure names the position (1-based character) where the text left the
// subset and shows a few characters from there, non-printable ones escaped.
#include "host/sql/access_sql.h"

#include <charconv>
#include <cstdint>

#include "host/core/ascii.h"
#include "host/core/error.h"

namespace kq::ado {
namespace {

// Tokens of the subset. Keywords have no kind of their own: they arrive as kName and are told
// apart by text, so letter case and reserved words are settled in the parser.
enum class Tok {
  kName,
  kStar,
  kComma,
  kOpen,
  kClose,
  kSemicolon,
  kOp,
  kText,
  kDate,
  kNumber,
  kEnd
};

// The current token. A name fills only text, an operator only op, and the three literal kinds
// carry their decoded content in value. The other fields keep their defaults, because Advance
// starts each token from a fresh Token.
struct Token {
  Tok kind = Tok::kEnd;
  size_t pos = 0;    // offset of the token's first character
  std::string text;  // kName as written; kText, kDate decoded
  CompareOp op = CompareOp::kEq;
  Value value;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// COUNT is left out of the list, so a column may be called Count: in "SELECT Count FROM t" no '('
// follows, and SelectList takes it as an ordinary name.
bool IsReserved(std::string_view name) {
  for (std::string_view word : {"SELECT", "FROM", "WHERE", "DELETE", "AS", "AND", "OR", "NOT"}) {
    if (EqualsIgnoreCase(name, word)) return true;
  }
  return false;
}

// Parser with one token of lookahead: tok_ is the token under examination and next_ the offset
// just past it. Each grammar method expects tok_ on its first token and leaves it on the first
// token after its part. The text and the settings are held by view and reference, so both must
// outlive the parser.
class Parser {
 public:
  Parser(std::string_view sql, const RegionalSettings& regional) : sql_(sql), regional_(regional) {
    // Loads the first token, so the constructor itself can throw when the text starts with
    // something unreadable.
    Advance();
  }

  AccessStatement Statement() {
    AccessStatement st;
    if (IsKeyword("SELECT")) {
      Advance();
      SelectList(st);
    } else if (IsKeyword("DELETE")) {
      Advance();
      st.kind = AccessStatement::Kind::kDelete;
    } else {
      Fail("expected SELECT or DELETE");
    }
    ExpectKeyword("FROM");
    st.table = Name("a table name");
    if (IsKeyword("WHERE")) {
      Advance();
      Comparison c;
      c.column = Name("a column name");
      if (tok_.kind != Tok::kOp) Fail("expected a comparison operator");
      c.op = tok_.op;
      Advance();
      if (!IsLiteral()) Fail("expected a literal");
      // Value and position are taken before Advance, which overwrites tok_. In "SELECT * FROM t
      // WHERE a = 5" literal_at becomes 26, a 0-based offset, while error messages count from 1.
      c.literal = std::move(tok_.value);
      c.literal_at = tok_.pos;
      Advance();
      st.where = std::move(c);
    }
    End();
    return st;
  }

  // A literal that ends the text, or nullopt.
  std::optional<Value> LiteralAtEnd() {
    // Accepts "5", "5;" and "5 ; " but gives nullopt for "5 6". A character that starts no token
    // still throws from Advance, which ParseAccessLiteral turns into nullopt.
    if (!IsLiteral()) return std::nullopt;
    Value literal = std::move(tok_.value);
    Advance();
    if (tok_.kind == Tok::kSemicolon) Advance();
    if (tok_.kind != Tok::kEnd) return std::nullopt;
    return literal;
  }

 private:
  void SelectList(AccessStatement& st) {
    if (tok_.kind == Tok::kStar) {
      st.all_columns = true;
      Advance();
      return;
    }
    // Peek looks past the name without consuming it, since only a following '(' makes COUNT the
    // function rather than a column.
    if (IsKeyword("COUNT") && Peek() == '(') {
      Advance();
      Expect(Tok::kOpen, "expected '('");
      Expect(Tok::kStar, "expected '*'");
      Expect(Tok::kClose, "expected ')'");
      st.kind = AccessStatement::Kind::kCount;
      st.alias = "Expr1000";
      if (IsKeyword("AS")) {
        Advance();
        st.alias = Name("an alias");
      }
      return;
    }
    // The kind stays kSelect, the default. Names are kept in the order written, duplicates
    // included.
    st.columns.push_back(Name("'*', COUNT(*) or a column name"));
    while (tok_.kind == Tok::kComma) {
      Advance();
      st.columns.push_back(Name("a column name"));
    }
  }

  bool IsLiteral() const {
    return tok_.kind == Tok::kText || tok_.kind == Tok::kDate || tok_.kind == Tok::kNumber;
  }
  void End() {
    // One semicolon is skipped; a second one is then not kEnd and fails.
    if (tok_.kind == Tok::kSemicolon) Advance();
    if (tok_.kind != Tok::kEnd) Fail("expected the end of the statement");
  }

  bool IsKeyword(std::string_view word) const {
    return tok_.kind == Tok::kName && EqualsIgnoreCase(tok_.text, word);
  }
  void ExpectKeyword(std::string_view word) {
    if (!IsKeyword(word)) Fail("expected " + std::string(word));
    Advance();
  }
  void Expect(Tok kind, const char* what) {
    if (tok_.kind != kind) Fail(what);
    Advance();
  }
  std::string Name(const std::string& what) {
    // Refusing reserved words places the error well: in "SELECT a, FROM t" the missing column is
    // reported at FROM, which would otherwise be taken as a column name.
    if (tok_.kind != Tok::kName || IsReserved(tok_.text)) Fail("expected " + what);
    std::string name = std::move(tok_.text);
    Advance();
    return name;
  }

  // The next non-blank character after the current token.
  char Peek() const {
    size_t i = next_;
    while (i < sql_.size() && IsBlank(sql_[i])) ++i;
    // At the end of the text the result is '\0', which matches no character the caller asks for.
    return i < sql_.size() ? sql_[i] : '\0';
  }

  [[noreturn]] void Fail(const std::string& what) const { FailAt(tok_.pos, what); }

  // Shows up to 16 characters from pos. The position may equal the text's size, for a kEnd token,
  // and then nothing is shown but the end is mentioned.
  [[noreturn]] void FailAt(size_t pos, const std::string& what) const {
    std::string near;
    for (size_t i = pos; i < sql_.size() && i < pos + 16; ++i) {
      // Unsigned, so that a byte above 0x7f gives a valid index into kHex: 0xe9 has the halves 14
      // and 9 and is shown as \xe9.
      const auto c = static_cast<unsigned char>(sql_[i]);
      if (c >= 0x20 && c < 0x7f) {
        near += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789abcdef";
        near += "\\x";
        near += kHex[c >> 4];
        near += kHex[c & 15];
      }
    }
    std::string message = "SQL syntax error at character " + std::to_string(pos + 1) + ": " + what;
    message += near.empty() ? " (at the end of the text)" : " (near \"" + near + "\")";
    throw Error(ErrorCode::kSyntax, "SQL", message);
  }

  // Skips blanks, then reads one token and moves next_ past it. At the end of the text the token
  // stays kEnd, and further calls give kEnd again.
  void Advance() {
    size_t i = next_;
    while (i < sql_.size() && IsBlank(sql_[i])) ++i;
    tok_ = Token{};
    tok_.pos = i;
    if (i == sql_.size()) {
      next_ = i;
      return;
    }
    const char c = sql_[i];
    if (IsNameStart(c)) {
      size_t end = i + 1;
      while (end < sql_.size() && IsNameChar(sql_[end])) ++end;
      tok_.kind = Tok::kName;
      tok_.text = std::string(sql_.substr(i, end - i));
      next_ = end;
      return;
    }
    switch (c) {
      case '*':
        return Single(Tok::kStar, i);
      case ',':
        return Single(Tok::kComma, i);
      case '(':
        return Single(Tok::kOpen, i);
      case ')':
        return Single(Tok::kClose, i);
      case ';':
        return Single(Tok::kSemicolon, i);
      case '=':
        return Operator(CompareOp::kEq, i, 1);
      case '<':
        // The two-character operators are tried first; otherwise "<>" would be read as '<'
        // followed by a separate '>'.
        if (i + 1 < sql_.size() && sql_[i + 1] == '>') return Operator(CompareOp::kNe, i, 2);
        if (i + 1 < sql_.size() && sql_[i + 1] == '=') return Operator(CompareOp::kLe, i, 2);
        return Operator(CompareOp::kLt, i, 1);
      case '>':
        if (i + 1 < sql_.size() && sql_[i + 1] == '=') return Operator(CompareOp::kGe, i, 2);
        return Operator(CompareOp::kGt, i, 1);
      case '\'':
        return TextLiteral(i);
      case '#':
        return DateLiteral(i);
      default:
        break;
    }
    // A minus belongs to a number only when a digit follows directly: "-5" is a literal, while "-
    // 5" and "-.5" are unexpected characters.
    if (IsDigit(c) || (c == '-' && i + 1 < sql_.size() && IsDigit(sql_[i + 1]))) {
      return NumberLiteral(i);
    }
    FailAt(i, "unexpected character");
  }

  void Single(Tok kind, size_t i) {
    tok_.kind = kind;
    next_ = i + 1;
  }
  void Operator(CompareOp op, size_t i, size_t length) {
    tok_.kind = Tok::kOp;
    tok_.op = op;
    next_ = i + length;
  }

  // Copies the text in runs between quotes. For 'it''s' it appends "it", sees the doubled quote,
  // adds one quote and skips both, then appends "s" and stops at the closing quote. Two quotes
  // alone give an empty text.
  void TextLiteral(size_t start) {
    std::string text;
    size_t i = start + 1;
    for (;;) {
      const size_t quote = sql_.find('\'', i);
      // Reported at the opening quote, since the end of the text would not show which literal was
      // left open.
      if (quote == std::string_view::npos) FailAt(start, "unterminated text literal");
      text.append(sql_.substr(i, quote - i));
      i = quote;
      if (i + 1 < sql_.size() && sql_[i + 1] == '\'') {
        text += '\'';
        i += 2;
        continue;
      }
      break;
    }
    tok_.kind = Tok::kText;
    tok_.value = Value(std::move(text));
    next_ = i + 1;
  }

  // The content runs to the next '#' and has no escapes; its form is decided by the regional
  // settings alone.
  void DateLiteral(size_t start) {
    const size_t end = sql_.find('#', start + 1);
    if (end == std::string_view::npos) FailAt(start, "unterminated date literal");
    const std::optional<Date> date = regional_.ParseDate(sql_.substr(start + 1, end - start - 1));
    if (!date) FailAt(start, "not a date of the form " + regional_.date_format());
    tok_.kind = Tok::kDate;
    tok_.value = Value(*date);
    next_ = end + 1;
  }

  void NumberLiteral(size_t start) {
    size_t i = start;
    if (sql_[i] == '-') ++i;
    while (i < sql_.size() && IsDigit(sql_[i])) ++i;
    bool fraction = false;
    // The point is taken only with a digit after it. In "5." the number ends at 5, and the next
    // Advance rejects the point.
    if (i + 1 < sql_.size() && sql_[i] == '.' && IsDigit(sql_[i + 1])) {
      fraction = true;
      ++i;
      while (i < sql_.size() && IsDigit(sql_[i])) ++i;
    }
    // Without this check "12ab" would split into the number 12 and the name ab. It also refuses
    // exponents such as "1e5".
    if (i < sql_.size() && IsNameChar(sql_[i])) FailAt(start, "malformed number");
    const char* first = sql_.data() + start;
    const char* last = sql_.data() + i;
    // The written form decides the type: "2.0" becomes a double, "2" an int64_t. An integer beyond
    // 64 bits, such as 9223372036854775808, is an error rather than a rounded double.
    // std::from_chars takes no notice of the locale, so the decimal separator here is a point.
    if (fraction) {
      double d = 0;
      const auto r = std::from_chars(first, last, d);
      if (r.ec != std::errc() || r.ptr != last) FailAt(start, "malformed number");
      tok_.value = Value(d);
    } else {
      int64_t n = 0;
      const auto r = std::from_chars(first, last, n);
      if (r.ec != std::errc() || r.ptr != last) FailAt(start, "number out of range");
      tok_.value = Value(n);
    }
    tok_.kind = Tok::kNumber;
    next_ = i;
  }

  std::string_view sql_;
  const RegionalSettings& regional_;
  size_t next_ = 0;
  Token tok_;
};

}  // namespace

AccessStatement ParseAccessSql(std::string_view sql, const RegionalSettings& regional) {
  // The temporary parser may go at once: the statement holds its names as strings of its own, not
  // as views of sql.
  return Parser(sql, regional).Statement();
}

std::optional<Value> ParseAccessLiteral(std::string_view rest, const RegionalSettings& regional) {
  // Only a literal's first character can start it: what comes before it
  // then reads the same as in the statement it was cut from.
  if (rest.empty() || IsBlank(rest.front())) return std::nullopt;
  try {
    // Construction is inside the try because it already reads the first token and can throw.
    return Parser(rest, regional).LiteralAtEnd();
  } catch (const Error&) {
    return std::nullopt;  // a malformed literal: the whole text's parse names it
  }
}

const char* CompareOpText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return "=";
    case CompareOp::kNe:
      return "<>";
    case CompareOp::kLt:
      return "<";
    case CompareOp::kGt:
      return ">";
    case CompareOp::kLe:
      return "<=";
    case CompareOp::kGe:
      return ">=";
  }
  // Reached only for a value that is none of the enumerators.
  return "=";
}

}  // namespace kq::ado
