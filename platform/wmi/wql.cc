// WQL: tokeniser, recursive-descent parser and the evaluator of WHERE
// conditions over objects.
#include "platform/wmi/wql.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/com/utf16.h"
#include "platform/os/text.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/wbem_status.h"
#include "platform/wmi/wmi_text.h"

namespace platform::wmi {

// kNe covers both "<>" and "!=". Mirror swaps kLt with kGt and kLe with kGe when the literal is
// written first.
enum class WqlCompare { kEq, kNe, kLt, kGt, kLe, kGe };

// Only the fields that belong to its kind are meaningful, and kind defaults to kNull. A number
// that fits int64_t is kInteger, one that fits only uint64_t is kUnsigned, and any other number is
// kReal.
struct WqlLiteral {
  enum class Kind { kString, kInteger, kUnsigned, kReal, kBool, kNull, kName };
  Kind kind = Kind::kNull;
  std::u16string text;  // kString, kName (a bare class name after ISA)
  int64_t integer = 0;
  uint64_t unsignedValue = 0;  // kUnsigned: above INT64_MAX
  double real = 0;
  bool boolean = false;
};

// A condition tree that the parser builds and the evaluator only reads. kAnd and kOr use left and
// right, kNot uses only left, and the other ops are leaves that name a property path.
struct WqlExpr {
  enum class Op { kAnd, kOr, kNot, kCompare, kIsNull, kIsNotNull, kIsa };
  Op op = Op::kCompare;
  std::shared_ptr<const WqlExpr> left;
  std::shared_ptr<const WqlExpr> right;
  std::u16string property;  // kCompare, kIsNull, kIsNotNull, kIsa
  WqlCompare compare = WqlCompare::kEq;
  WqlLiteral literal;       // kCompare; kIsa: the class
};

namespace {

// Conditions nested deeper than this, or with more terms, are refused, so
// that neither parsing nor evaluation can exhaust the stack.
constexpr int kMaxDepth = 64;
// kMaxTerms counts every node NewNode creates, comparisons included. A flat chain such as a=1 OR
// b=2 OR ... never raises depth, so only this limit bounds its left-nested tree, which Eval walks
// one recursion level per OR.
constexpr int kMaxTerms = 512;

// Thrown at any point of lexing or parsing, and caught only in ParseWql.
struct WqlError {};

enum class Tok { kEnd, kIdent, kString, kNumber, kOp, kLParen, kRParen, kStar, kComma, kLBrace };

struct Token {
  Tok kind = Tok::kEnd;
  std::u16string text;
  bool isInteger = false;
  bool isUnsigned = false;  // an integer above INT64_MAX
  int64_t integer = 0;
  uint64_t unsignedValue = 0;
  double real = 0;
};

constexpr auto IsBlank = IsBlankUnit;
constexpr auto IsIdentStart = IsNameStart;
constexpr auto IsDigit = IsDigitUnit;

class Lexer {
 public:
  explicit Lexer(std::u16string_view t) : t_(t) {}

  // Each call skips blanks and returns one token. At the end of the text it keeps returning kEnd,
  // so the parser may call it again safely.
  Token Next() {
    while (pos_ < t_.size() && IsBlank(t_[pos_])) ++pos_;
    Token tok;
    if (pos_ >= t_.size()) return tok;
    char16_t c = t_[pos_];
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < t_.size() && (IsIdentStart(t_[pos_]) || IsDigit(t_[pos_]) || t_[pos_] == u'.')) ++pos_;
      tok.kind = Tok::kIdent;
      tok.text = t_.substr(start, pos_ - start);
      if (tok.text.back() == u'.' || tok.text.find(u"..") != std::u16string::npos) throw WqlError{};
      return tok;
    }
    // A sign or dot starts a number only when a digit follows it: "-5" and ".5" are numbers, while
    // "- 5" falls through to the default case below and is refused.
    if (IsDigit(c) || ((c == u'-' || c == u'+' || c == u'.') && pos_ + 1 < t_.size() && IsDigit(t_[pos_ + 1]))) {
      return Number();
    }
    if (c == u'"' || c == u'\'') {
      ++pos_;
      tok.kind = Tok::kString;
      for (;;) {
        if (pos_ >= t_.size()) throw WqlError{};
        char16_t d = t_[pos_++];
        if (d == c) break;
        // A backslash escapes only a quote or another backslash; in front of anything else it is
        // kept, so 'a\nb' holds four units. A string closes only on the same quote that opened it.
        if (d == u'\\' && pos_ < t_.size() && (t_[pos_] == u'"' || t_[pos_] == u'\'' || t_[pos_] == u'\\')) {
          d = t_[pos_++];
        }
        tok.text += d;
      }
      return tok;
    }
    ++pos_;
    switch (c) {
      case u'(': tok.kind = Tok::kLParen; return tok;
      case u')': tok.kind = Tok::kRParen; return tok;
      case u'*': tok.kind = Tok::kStar; return tok;
      case u',': tok.kind = Tok::kComma; return tok;
      case u'{': tok.kind = Tok::kLBrace; return tok;
      case u'=': tok.kind = Tok::kOp; tok.text = u"="; return tok;
      case u'<':
      case u'>':
      case u'!': {
        tok.kind = Tok::kOp;
        tok.text = std::u16string(1, c);
        // The two-unit operators are "<=", ">=", "!=" and "<>"; ">>" yields two separate ">"
        // tokens. A lone "!" is refused just below.
        if (pos_ < t_.size() && (t_[pos_] == u'=' || (c == u'<' && t_[pos_] == u'>'))) tok.text += t_[pos_++];
        if (tok.text == u"!") throw WqlError{};
        return tok;
      }
      default:
        throw WqlError{};
    }
  }

  // The raw text up to the '}' that closes an object path (quotes
  // respected); the position moves past it.
  std::u16string BracedPath() {
    // Called right after Next has returned the kLBrace, so the position already sits just past the
    // '{'.
    size_t start = pos_;
    bool quoted = false;
    for (; pos_ < t_.size(); ++pos_) {
      char16_t c = t_[pos_];
      // Inside quotes, a backslash skips the unit after it, so \" does not end the quoted part,
      // and a '}' inside quotes does not end the path.
      if (quoted && c == u'\\' && pos_ + 1 < t_.size()) {
        ++pos_;
      } else if (c == u'"') {
        quoted = !quoted;
      } else if (c == u'}' && !quoted) {
        std::u16string path(t_.substr(start, pos_ - start));
        ++pos_;
        return path;
      }
    }
    throw WqlError{};
  }

 private:
  Token Number() {
    Token tok;
    tok.kind = Tok::kNumber;
    size_t start = pos_;
    if (t_[pos_] == u'-' || t_[pos_] == u'+') ++pos_;
    bool real = false;
    size_t n = ScanDecimalNumber(t_.substr(pos_), &real);
    if (n == std::u16string_view::npos) throw WqlError{};
    pos_ += n;
    // A number that runs straight into a name unit, such as "5x", is refused rather than split
    // into two tokens.
    if (pos_ < t_.size() && (IsIdentStart(t_[pos_]) || IsDigit(t_[pos_]))) throw WqlError{};
    std::string text = Utf8FromU16(t_.substr(start, pos_ - start));
    tok.text = t_.substr(start, pos_ - start);
    // Every number gets a double value; one that overflows to infinity, such as 1e999, is refused.
    tok.real = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(tok.real)) throw WqlError{};
    // Integer text is tried as long long first; on overflow, non-negative text is tried as
    // unsigned. So "18446744073709551615" becomes isUnsigned, while "-9223372036854775809" and
    // "18446744073709551616" keep only their double value and become real literals.
    if (!real) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(text.c_str(), &end, 10);
      if (errno == 0) {
        tok.isInteger = true;
        tok.integer = v;
      } else if (text[0] != '-') {
        errno = 0;
        unsigned long long u = std::strtoull(text.c_str(), &end, 10);
        if (errno == 0) {
          tok.isUnsigned = true;
          tok.unsignedValue = u;
        }
      }
    }
    return tok;
  }

  std::u16string_view t_;
  size_t pos_ = 0;
};

class Parser {
 public:
  // Loads the first token into cur_. Every parse step then reads cur_ and calls Advance to move
  // on.
  explicit Parser(std::u16string_view text) : lex_(text) { Advance(); }

  // Accepts only "SELECT * FROM Class [WITHIN n] [WHERE condition]" or "ASSOCIATORS OF {path}
  // [WHERE ResultClass = X AssocClass = Y]", with keywords in any case.
  void Query(WqlQuery* q) {
    if (IsKeyword(u"SELECT")) {
      Advance();
      if (cur_.kind != Tok::kStar) throw WqlError{};
      Advance();
      ExpectKeyword(u"FROM");
      q->kind = WqlKind::kSelect;
      q->className = ClassName();
      if (IsKeyword(u"WITHIN")) {
        Advance();
        // WITHIN takes any non-negative number, integer or real.
        if (cur_.kind != Tok::kNumber || cur_.real < 0) throw WqlError{};
        q->within = cur_.real;
        Advance();
      }
      if (IsKeyword(u"WHERE")) {
        Advance();
        q->where = Or(0);
      }
    } else if (IsKeyword(u"ASSOCIATORS")) {
      Advance();
      ExpectKeyword(u"OF");
      if (cur_.kind != Tok::kLBrace) throw WqlError{};
      q->kind = WqlKind::kAssociators;
      // BracedPath must run before Advance: the lexer already sits past the '{', and the Advance
      // below reads the token after the closing '}'. A path made only of blanks trims to empty and
      // is refused.
      q->objectPath = Trim(lex_.BracedPath());
      if (q->objectPath.empty()) throw WqlError{};
      Advance();
      if (IsKeyword(u"WHERE")) {
        Advance();
        bool any = false;
        // The associator conditions follow one another with no AND between them. Each may appear
        // once, and a WHERE with neither is refused.
        while (cur_.kind == Tok::kIdent) {
          std::u16string* slot = nullptr;
          if (IsKeyword(u"ResultClass")) slot = &q->resultClass;
          if (IsKeyword(u"AssocClass")) slot = &q->assocClass;
          if (slot == nullptr || !slot->empty()) throw WqlError{};
          Advance();
          if (cur_.kind != Tok::kOp || cur_.text != u"=") throw WqlError{};
          Advance();
          *slot = ClassName();
          any = true;
        }
        if (!any) throw WqlError{};
      }
    } else {
      throw WqlError{};
    }
    // Trailing text, as in "SELECT * FROM A B", is refused.
    if (cur_.kind != Tok::kEnd) throw WqlError{};
  }

 private:
  static std::u16string Trim(std::u16string s) {
    size_t b = 0;
    while (b < s.size() && IsBlank(s[b])) ++b;
    size_t e = s.size();
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
  }
  void Advance() { cur_ = lex_.Next(); }
  bool IsKeyword(std::u16string_view k) const {
    return cur_.kind == Tok::kIdent && U16EqualsNoCase(cur_.text, k);
  }
  void ExpectKeyword(std::u16string_view k) {
    if (!IsKeyword(k)) throw WqlError{};
    Advance();
  }
  std::u16string ClassName() {
    // A class name is one identifier without dots, so "SELECT * FROM a.b" is refused.
    if (cur_.kind != Tok::kIdent || cur_.text.find(u'.') != std::u16string::npos) throw WqlError{};
    std::u16string name = cur_.text;
    Advance();
    return name;
  }
  // These words cannot name a property. ASSOCIATORS, OF, ResultClass and AssocClass are not among
  // them.
  static bool IsReserved(std::u16string_view w) {
    for (std::u16string_view k : {u"AND", u"OR", u"NOT", u"IS", u"ISA", u"NULL", u"TRUE", u"FALSE",
                                  u"WHERE", u"FROM", u"SELECT", u"WITHIN"}) {
      if (U16EqualsNoCase(w, k)) return true;
    }
    return false;
  }

  std::shared_ptr<WqlExpr> NewNode() {
    if (++terms_ > kMaxTerms) throw WqlError{};
    return std::make_shared<WqlExpr>();
  }

  // NOT binds tighter than AND, and AND tighter than OR; each is left-associative. "a=1 OR b=2 AND
  // c=3" is a=1 OR (b=2 AND c=3), and "a OR b OR c" nests as (a OR b) OR c.
  std::shared_ptr<const WqlExpr> Or(int depth) {
    auto left = And(depth);
    while (IsKeyword(u"OR")) {
      Advance();
      auto e = NewNode();
      e->op = WqlExpr::Op::kOr;
      e->left = left;
      e->right = And(depth);
      left = e;
    }
    return left;
  }
  std::shared_ptr<const WqlExpr> And(int depth) {
    auto left = Not(depth);
    while (IsKeyword(u"AND")) {
      Advance();
      auto e = NewNode();
      e->op = WqlExpr::Op::kAnd;
      e->left = left;
      e->right = Not(depth);
      left = e;
    }
    return left;
  }
  std::shared_ptr<const WqlExpr> Not(int depth) {
    // depth grows only through NOT and parentheses, so 65 nested NOTs reach depth 65 and are
    // refused.
    if (depth > kMaxDepth) throw WqlError{};
    if (IsKeyword(u"NOT")) {
      Advance();
      auto e = NewNode();
      e->op = WqlExpr::Op::kNot;
      e->left = Not(depth + 1);
      return e;
    }
    if (cur_.kind == Tok::kLParen) {
      Advance();
      auto inner = Or(depth + 1);
      if (cur_.kind != Tok::kRParen) throw WqlError{};
      Advance();
      return inner;
    }
    return Comparison();
  }

  bool IsProperty() const { return cur_.kind == Tok::kIdent && !IsReserved(cur_.text); }

  // A quoted string stays kString even if it looks numeric; LiteralNumber reads it as a number
  // later, where the property's type needs one.
  WqlLiteral Literal() {
    WqlLiteral lit;
    if (cur_.kind == Tok::kString) {
      lit.kind = WqlLiteral::Kind::kString;
      lit.text = cur_.text;
    } else if (cur_.kind == Tok::kNumber) {
      lit.kind = cur_.isInteger    ? WqlLiteral::Kind::kInteger
                 : cur_.isUnsigned ? WqlLiteral::Kind::kUnsigned
                                   : WqlLiteral::Kind::kReal;
      lit.integer = cur_.integer;
      lit.unsignedValue = cur_.unsignedValue;
      lit.real = cur_.real;
    } else if (IsKeyword(u"TRUE") || IsKeyword(u"FALSE")) {
      lit.kind = WqlLiteral::Kind::kBool;
      lit.boolean = IsKeyword(u"TRUE");
    } else if (IsKeyword(u"NULL")) {
      lit.kind = WqlLiteral::Kind::kNull;
    } else {
      throw WqlError{};
    }
    Advance();
    return lit;
  }

  static WqlCompare CompareOf(std::u16string_view op) {
    if (op == u"=") return WqlCompare::kEq;
    if (op == u"<>" || op == u"!=") return WqlCompare::kNe;
    if (op == u"<") return WqlCompare::kLt;
    if (op == u">") return WqlCompare::kGt;
    if (op == u"<=") return WqlCompare::kLe;
    if (op == u">=") return WqlCompare::kGe;
    throw WqlError{};
  }
  // Used when the literal is written first: "5 < Size" is stored as Size > 5.
  static WqlCompare Mirror(WqlCompare c) {
    switch (c) {
      case WqlCompare::kLt: return WqlCompare::kGt;
      case WqlCompare::kGt: return WqlCompare::kLt;
      case WqlCompare::kLe: return WqlCompare::kGe;
      case WqlCompare::kGe: return WqlCompare::kLe;
      default: return c;
    }
  }

  std::shared_ptr<const WqlExpr> Comparison() {
    auto e = NewNode();
    // First form: a property, then IS [NOT] NULL, ISA and a class, or an operator and a literal.
    if (IsProperty()) {
      e->property = cur_.text;
      Advance();
      if (IsKeyword(u"IS")) {
        Advance();
        e->op = WqlExpr::Op::kIsNull;
        if (IsKeyword(u"NOT")) {
          Advance();
          e->op = WqlExpr::Op::kIsNotNull;
        }
        ExpectKeyword(u"NULL");
        return e;
      }
      if (IsKeyword(u"ISA")) {
        Advance();
        e->op = WqlExpr::Op::kIsa;
        if (cur_.kind == Tok::kString) {
          e->literal.kind = WqlLiteral::Kind::kString;
        } else if (IsProperty() && cur_.text.find(u'.') == std::u16string::npos) {
          e->literal.kind = WqlLiteral::Kind::kName;
        } else {
          throw WqlError{};
        }
        e->literal.text = cur_.text;
        Advance();
        return e;
      }
      if (cur_.kind != Tok::kOp) throw WqlError{};
      e->compare = CompareOf(cur_.text);
      Advance();
      e->literal = Literal();
    } else {
      // Second form: literal, operator, property. A comparison with a literal on both sides is
      // refused.
      WqlLiteral lit = Literal();
      if (cur_.kind != Tok::kOp) throw WqlError{};
      WqlCompare c = CompareOf(cur_.text);
      Advance();
      if (!IsProperty()) throw WqlError{};
      e->property = cur_.text;
      Advance();
      e->compare = Mirror(c);
      e->literal = std::move(lit);
    }
    // A NULL literal turns the comparison into a null test: "x = NULL" becomes IS NULL, "NULL <>
    // x" becomes IS NOT NULL, and "x < NULL" is refused.
    if (e->literal.kind == WqlLiteral::Kind::kNull) {
      if (e->compare == WqlCompare::kEq) {
        e->op = WqlExpr::Op::kIsNull;
      } else if (e->compare == WqlCompare::kNe) {
        e->op = WqlExpr::Op::kIsNotNull;
      } else {
        throw WqlError{};
      }
    }
    return e;
  }

  Lexer lex_;
  Token cur_;
  int terms_ = 0;
};

// One operand's value as the evaluator sees it.
struct Operand {
  CimValue value;
  CIMTYPE type = CIM_EMPTY;
  const Object* self = nullptr;  // __THIS
  std::u16string ns;             // for references
};

// Empty text comes back as NULL, so a class with no superclass satisfies "__SUPERCLASS IS NULL".
// Any other name starting with "__" returns false and is unknown.
bool SystemProperty(const Object& o, std::u16string_view name, Operand* out) {
  const ClassDef& cls = *o.cls;
  out->type = CIM_STRING;
  auto text = [&](std::u16string s) {
    out->value = s.empty() ? CimValue::Null() : CimValue::Scalar(std::move(s));
    return true;
  };
  if (U16EqualsNoCase(name, u"__CLASS")) return text(cls.name);
  if (U16EqualsNoCase(name, u"__SUPERCLASS")) return text(cls.super ? cls.super->name : u"");
  if (U16EqualsNoCase(name, u"__RELPATH")) return text(o.RelPath());
  if (U16EqualsNoCase(name, u"__PATH")) return text(o.Path());
  if (U16EqualsNoCase(name, u"__NAMESPACE")) return text(cls.ns);
  if (U16EqualsNoCase(name, u"__SERVER")) return text(o.server);
  if (U16EqualsNoCase(name, u"__GENUS")) {
    out->type = CIM_SINT32;
    out->value = CimValue::Scalar(int64_t{o.isClass ? WBEM_GENUS_CLASS : WBEM_GENUS_INSTANCE});
    return true;
  }
  if (U16EqualsNoCase(name, u"__THIS")) {
    out->type = CIM_OBJECT;
    out->self = &o;
    return true;
  }
  return false;
}

// Walks a dotted path through embedded objects: for "Disk.Size", Disk must be a non-null
// CIM_OBJECT property, and Size is then read on that object. A "__" name is allowed only as the
// last segment.
bool Resolve(const Object& root, std::u16string_view name, Operand* out) {
  const Object* o = &root;
  for (;;) {
    size_t dot = name.find(u'.');
    std::u16string_view head = name.substr(0, dot);
    if (head.substr(0, 2) == u"__") {
      if (dot != std::u16string_view::npos || !SystemProperty(*o, head, out)) return false;
      out->ns = o->cls->ns;
      return true;
    }
    int i = o->cls->FindProperty(head);
    // An unknown name makes every test on it false: both "x IS NULL" and "x IS NOT NULL" fail,
    // while "NOT x IS NULL" holds.
    if (i < 0) return false;
    const CimValue& v = o->values[i];
    CIMTYPE type = o->cls->properties[i].type;
    if (dot == std::u16string_view::npos) {
      out->value = v;
      out->type = type;
      out->ns = o->cls->ns;
      if (type == CIM_OBJECT && !v.null) out->self = std::get<ObjectRef>(v.items[0]).get();
      return true;
    }
    if (type != CIM_OBJECT || v.null) return false;
    o = std::get<ObjectRef>(v.items[0]).get();
    name = name.substr(dot + 1);
  }
}

// Built from == and < alone. Order(0, 1, c) and Order(1, 0, c) give a comparison's result when the
// left side is known to be below or above the right.
template <class T>
bool Order(const T& a, const T& b, WqlCompare c) {
  switch (c) {
    case WqlCompare::kEq: return a == b;
    case WqlCompare::kNe: return !(a == b);
    case WqlCompare::kLt: return a < b;
    case WqlCompare::kGt: return b < a;
    case WqlCompare::kLe: return !(b < a);
    case WqlCompare::kGe: return !(a < b);
  }
  return false;
}

// Reduces a literal to a number: kBool to 0 or 1, kUnsigned to a double only, and a string through
// NormalisePathNumber and strtoll as an integer. kNull, kName and strings that fail return false.
bool LiteralNumber(const WqlLiteral& lit, double* d, bool* isInt, int64_t* i) {
  if (lit.kind == WqlLiteral::Kind::kInteger) {
    *isInt = true;
    *i = lit.integer;
    *d = static_cast<double>(lit.integer);
    return true;
  }
  if (lit.kind == WqlLiteral::Kind::kReal || lit.kind == WqlLiteral::Kind::kUnsigned) {
    *isInt = false;
    *d = lit.kind == WqlLiteral::Kind::kReal ? lit.real : static_cast<double>(lit.unsignedValue);
    return true;
  }
  if (lit.kind == WqlLiteral::Kind::kBool) {
    *isInt = true;
    *i = lit.boolean ? 1 : 0;
    *d = static_cast<double>(*i);
    return true;
  }
  if (lit.kind == WqlLiteral::Kind::kString) {
    std::u16string n;
    if (!NormalisePathNumber(lit.text, &n)) return false;
    std::string s = Utf8FromU16(n);
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *isInt = true;
    *i = v;
    *d = static_cast<double>(v);
    return true;
  }
  return false;
}

bool CompareValue(const Operand& op, WqlCompare c, const WqlLiteral& lit) {
  const CimValue& v = op.value;
  // Null, array and empty values never match, so for a null x both "x = 5" and "x <> 5" are false.
  if (v.null || v.array || v.items.empty()) return false;
  const CimScalar& s = v.items[0];
  switch (op.type) {
    case CIM_STRING:
    case CIM_DATETIME: {
      if (lit.kind != WqlLiteral::Kind::kString) return false;
      // Strings and datetimes compare without case by the sign of U16CompareNoCase: with kLt, the
      // test is true when r < 0.
      int r = U16CompareNoCase(std::get<std::u16string>(s), lit.text);
      return Order(r, 0, c);
    }
    case CIM_REFERENCE: {
      if (lit.kind != WqlLiteral::Kind::kString) return false;
      // Both sides are reduced to a path identity in the operand's namespace; if either reduction
      // gives empty text, the test fails.
      std::u16string a = PathIdentity(std::get<std::u16string>(s), op.ns);
      std::u16string b = PathIdentity(lit.text, op.ns);
      if (a.empty() || b.empty()) return false;
      return Order(a, b, c);
    }
    case CIM_BOOLEAN: {
      bool value = std::get<bool>(s);
      double d = 0;
      bool isInt = false;
      int64_t i = 0;
      // A boolean matches only a literal that reduces to the integer 0 or 1, such as TRUE, FALSE,
      // 0 or 1; "b = 2" is false.
      if (!LiteralNumber(lit, &d, &isInt, &i) || !isInt || (i != 0 && i != 1)) return false;
      return Order(int{value}, static_cast<int>(i), c);
    }
    case CIM_REAL32:
    case CIM_REAL64: {
      double d = 0;
      bool isInt = false;
      int64_t i = 0;
      if (!LiteralNumber(lit, &d, &isInt, &i)) return false;
      return Order(std::get<double>(s), d, c);
    }
    case CIM_CHAR16: {
      // A one-unit string compares by code unit; any other literal falls through to the integer
      // rules, so a CIM_CHAR16 holding 'A' equals 65.
      if (lit.kind == WqlLiteral::Kind::kString) {
        if (lit.text.size() != 1) return false;
        return Order(std::get<int64_t>(s), static_cast<int64_t>(lit.text[0]), c);
      }
      [[fallthrough]];
    }
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_SINT32:
    case CIM_SINT64:
    case CIM_UINT8:
    case CIM_UINT16:
    case CIM_UINT32:
    case CIM_UINT64: {
      if (lit.kind == WqlLiteral::Kind::kUnsigned) {
        // Above every signed value; exact against unsigned ones.
        if (const uint64_t* uv = std::get_if<uint64_t>(&s)) return Order(*uv, lit.unsignedValue, c);
        // This is the "signed value below" outcome: for every signed x, "x < 18446744073709551615"
        // is true and "x = 18446744073709551615" is false.
        return Order(0, 1, c);
      }
      double d = 0;
      bool isInt = false;
      int64_t i = 0;
      if (!LiteralNumber(lit, &d, &isInt, &i)) return false;
      if (const int64_t* sv = std::get_if<int64_t>(&s)) {
        // An integer literal against a signed integer compares exactly; a real literal compares
        // through double, so "x = 5.0" holds for x equal to 5.
        return isInt ? Order(*sv, i, c) : Order(static_cast<double>(*sv), d, c);
      }
      uint64_t uv = std::get<uint64_t>(s);
      if (!isInt) return Order(static_cast<double>(uv), d, c);
      if (i < 0) return Order(1, 0, c);  // any unsigned value is above a negative literal
      return Order(uv, static_cast<uint64_t>(i), c);
    }
    default:
      return false;
  }
}

// AND and OR short-circuit. Recursion depth is bounded by the parser's depth and term limits.
bool Eval(const WqlExpr& e, const Object& o) {
  switch (e.op) {
    case WqlExpr::Op::kAnd: return Eval(*e.left, o) && Eval(*e.right, o);
    case WqlExpr::Op::kOr: return Eval(*e.left, o) || Eval(*e.right, o);
    case WqlExpr::Op::kNot: return !Eval(*e.left, o);
    case WqlExpr::Op::kIsNull:
    case WqlExpr::Op::kIsNotNull: {
      Operand op;
      if (!Resolve(o, e.property, &op)) return false;
      // An operand with self set counts as non-null whatever its value.
      bool isNull = op.value.null && op.self == nullptr;
      return e.op == WqlExpr::Op::kIsNull ? isNull : !isNull;
    }
    case WqlExpr::Op::kIsa: {
      Operand op;
      // ISA works only on object operands, __THIS or an embedded object, and asks that object's
      // class. A bare and a quoted class name are both passed as text.
      if (!Resolve(o, e.property, &op) || op.self == nullptr) return false;
      return op.self->cls->IsA(e.literal.text);
    }
    case WqlExpr::Op::kCompare: {
      Operand op;
      if (!Resolve(o, e.property, &op)) return false;
      return CompareValue(op, e.compare, e.literal);
    }
  }
  return false;
}

// Collects in pre-order, keeps duplicates and keeps dotted paths as written. ISA and null tests
// contribute their properties too.
void CollectNames(const WqlExpr* e, std::vector<std::u16string>* out) {
  if (e == nullptr) return;
  if (!e->property.empty()) out->push_back(e->property);
  CollectNames(e->left.get(), out);
  CollectNames(e->right.get(), out);
}

}  // namespace

// *out is reset first and overwritten only on success, so a failed parse leaves an empty query.
// Every syntax error maps to WBEM_E_INVALID_QUERY, while other exceptions propagate.
HRESULT ParseWql(std::u16string_view text, WqlQuery* out) {
  *out = WqlQuery();
  try {
    WqlQuery q;
    Parser parser(text);
    parser.Query(&q);
    *out = std::move(q);
    return S_OK;
  } catch (const WqlError&) {
    return WBEM_E_INVALID_QUERY;
  }
}

std::vector<std::u16string> WqlPropertyNames(const WqlQuery& query) {
  std::vector<std::u16string> out;
  CollectNames(query.where.get(), &out);
  return out;
}

// A query with no WHERE matches every object. An ASSOCIATORS query never sets where, so it always
// matches here.
bool WqlMatches(const WqlQuery& query, const Object& object) {
  return query.where == nullptr || Eval(*query.where, object);
}

}  // namespace platform::wmi
