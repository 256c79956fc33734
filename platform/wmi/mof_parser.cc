// MOF text to a MofBatch: a lexer over UTF-16 units and a recursive
// descent parser. Errors leave by a private exception that ParseMof
// catches; nothing else throws.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "platform/com/utf16.h"
#include "platform/os/text.h"
#include "platform/wmi/mof_batch.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/repository_internal.h"
#include "platform/wmi/wbem_status.h"
#include "platform/wmi/wmi_text.h"

namespace platform::wmi {

namespace {

// Carries a parse failure from any depth of the lexer or parser up to MofReader::Next, with the
// line it happened on, so the parsing code needs no error returns.
struct MofSyntaxError {
  std::string message;
  uint32_t line;
};

enum class Tok { kEnd, kIdent, kInteger, kReal, kString, kChar, kPunct };

struct Token {
  Tok kind = Tok::kEnd;
  std::u16string text;     // identifier, string, char, or the punctuation
  // Holds the unsigned value of an integer literal. A leading '-' or '+' is a separate punctuation
  // token, applied later by Parser::Literal.
  uint64_t magnitude = 0;  // kInteger
  double real = 0;         // kReal
  uint32_t line = 1;
};

// Values nest at most this deep, counted once for the whole file: each
// instance (a declaration included) and each array value opens a level,
// wherever it stands (a property value or default, a qualifier value), so
// hostile text cannot exhaust the stack. docs/wmi.md states the bound.
constexpr int kMaxNesting = 32;

// "line N" of offset `at` of a text whose line breaks are `nl`.
template <class Text, class Unit>
uint32_t LineOf(const Text& text, size_t at, Unit nl) {
  uint32_t line = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == nl;
  return line;
}

// The length of the well-formed UTF-8 sequence at raw[at], or 0.
size_t Utf8SequenceLength(std::string_view raw, size_t at) {
  // ASCII bytes, NUL included, are one-byte sequences. NUL is rejected by the caller before this
  // is reached.
  auto lead = static_cast<unsigned char>(raw[at]);
  if (lead < 0x80) return 1;
  size_t trail;
  unsigned char low = 0x80, high = 0xBF;
  // Lead bytes C0, C1 and F5 to FF never start a sequence, so they fall through to the final 0.
  // For example, C0 80 is refused at its first byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    // The allowed range applies only to the first trail byte; the loop resets it to 80..BF after
    // that byte. So E0 80 80 fails at its second byte, while E2 82 AC passes and gives 3.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= trail; ++k) {
    // A sequence cut short by the end of the text is as malformed as a bad trail byte.
    if (at + k >= raw.size()) return 0;
    auto c = static_cast<unsigned char>(raw[at + k]);
    if (c < low || c > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return trail + 1;
}

// The text as UTF-16: UTF-8 (a BOM skipped) or UTF-16 with its BOM. Bytes
// that are not well-formed UTF-8, unpaired surrogates, a dangling byte and
// NUL characters are errors with their line: nothing is replaced.
std::u16string DecodeText(std::string_view raw) {
  auto bytes = reinterpret_cast<const uint8_t*>(raw.data());
  std::u16string text;
  // A UTF-16 byte-order mark is tested before the UTF-8 one. FF FE selects little-endian and FE FF
  // selects big-endian. Text without either mark is taken as UTF-8.
  if (raw.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    bool little = bytes[0] == 0xFF;
    // A trailing odd byte is left out of the unit count. It is reported only after the unit scan,
    // so a NUL or surrogate error earlier in the text wins.
    size_t units = (raw.size() - 2) / 2;
    text = little ? U16FromLittleEndianBytes(bytes + 2, units) : U16FromBigEndianBytes(bytes + 2, units);
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      if (c == 0) throw MofSyntaxError{"a NUL character (\\0) in the text", LineOf(text, i, u'\n')};
      // A high surrogate directly followed by a low one is a pair, and both units are stepped
      // over. Any other unit in D800..DFFF is unpaired, whether it is a lone high or a lone low.
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        throw MofSyntaxError{"not valid UTF-16 (an unpaired surrogate)", LineOf(text, i, u'\n')};
      }
    }
    if ((raw.size() - 2) % 2 != 0) {
      throw MofSyntaxError{"not valid UTF-16 (an odd byte at the end)", LineOf(text, text.size(), u'\n')};
    }
    return text;
  }
  if (raw.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    raw.remove_prefix(3);
  }
  // Every byte is checked before conversion, so U16FromUtf8 only ever sees well-formed UTF-8. NUL
  // is tested first because Utf8SequenceLength would accept it as one byte.
  for (size_t at = 0; at < raw.size();) {
    if (raw[at] == '\0') throw MofSyntaxError{"a NUL character (\\0) in the text", LineOf(raw, at, '\n')};
    size_t n = Utf8SequenceLength(raw, at);
    if (n == 0) throw MofSyntaxError{"not valid UTF-8", LineOf(raw, at, '\n')};
    at += n;
  }
  return U16FromUtf8(raw);
}

// A character for a message: 'c', or U+XXXX for a control character or
// half a surrogate pair, so that a message never carries one raw.
std::string CharText(char16_t c) {
  // C0 and C1 controls and surrogate halves are spelled as code points: a tab becomes "U+0009",
  // while 'A' stays "'A'".
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
  }
  return "'" + Utf8FromU16(std::u16string_view(&c, 1)) + "'";
}

constexpr auto IsIdentStart = IsNameStart;
constexpr auto IsDigit = IsDigitUnit;
constexpr auto IsIdentChar = IsNameUnit;
constexpr auto HexValue = HexDigitValue;

// Turns the decoded text into tokens one Next at a time. line_ is advanced only while skipping
// white space and comments, so each token carries the line it starts on.
class Lexer {
 public:
  explicit Lexer(std::u16string text) : t_(std::move(text)) {}

  Token Next() {
    SkipSpaceAndComments();
    Token tok;
    tok.line = line_;
    // At the end of the text, each call returns a kEnd token carrying the last line.
    if (pos_ >= t_.size()) return tok;
    char16_t c = t_[pos_];
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < t_.size() && IsIdentChar(t_[pos_])) ++pos_;
      tok.kind = Tok::kIdent;
      tok.text = t_.substr(start, pos_ - start);
      return tok;
    }
    // A dot starts a number only when a digit follows it, so ".5" is a real. A dot standing alone
    // reaches the unexpected-character error.
    if (IsDigit(c) || ((c == u'.') && pos_ + 1 < t_.size() && IsDigit(t_[pos_ + 1]))) {
      return Number(tok);
    }
    if (c == u'"') {
      tok.kind = Tok::kString;
      ++pos_;
      tok.text = Quoted(u'"');
      return tok;
    }
    if (c == u'\'') {
      tok.kind = Tok::kChar;
      ++pos_;
      tok.text = Quoted(u'\'');
      // The length is counted after escapes, in UTF-16 units. So 'ab' fails, and so does a
      // character that needs a surrogate pair.
      if (tok.text.size() != 1) throw MofSyntaxError{"a character literal holds one character", line_};
      return tok;
    }
    // Each punctuation token is a single unit. Signs are not folded into numbers here, which is
    // why "- 5" with a space is read the same as "-5".
    static constexpr std::u16string_view kPunct = u"[](){};:,=$#-+";
    if (kPunct.find(c) != std::u16string_view::npos) {
      ++pos_;
      tok.kind = Tok::kPunct;
      tok.text = std::u16string(1, c);
      return tok;
    }
    throw MofSyntaxError{"unexpected character " + CharText(c), line_};
  }

  uint32_t line() const { return line_; }

 private:
  // A "//" comment stops before its newline, so the next pass of the loop counts that line.
  void SkipSpaceAndComments() {
    while (pos_ < t_.size()) {
      char16_t c = t_[pos_];
      if (c == u'\n') {
        ++line_;
        ++pos_;
      } else if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\f' || c == u'\v') {
        ++pos_;
      } else if (c == u'/' && pos_ + 1 < t_.size() && t_[pos_ + 1] == u'/') {
        while (pos_ < t_.size() && t_[pos_] != u'\n') ++pos_;
      } else if (c == u'/' && pos_ + 1 < t_.size() && t_[pos_ + 1] == u'*') {
        uint32_t startLine = line_;
        pos_ += 2;
        for (;;) {
          if (pos_ + 1 >= t_.size()) throw MofSyntaxError{"unterminated comment", startLine};
          if (t_[pos_] == u'*' && t_[pos_ + 1] == u'/') {
            pos_ += 2;
            break;
          }
          if (t_[pos_] == u'\n') ++line_;
          ++pos_;
        }
      } else {
        return;
      }
    }
  }

  Token Number(Token tok) {
    size_t start = pos_;
    // Hex literals are read here digit by digit. Decimal literals go to ScanDecimalNumber, which
    // reports whether the text is a real.
    if (t_[pos_] == u'0' && pos_ + 1 < t_.size() && (t_[pos_ + 1] == u'x' || t_[pos_ + 1] == u'X')) {
      pos_ += 2;
      uint64_t v = 0;
      size_t digits = 0;
      while (pos_ < t_.size() && HexValue(t_[pos_]) >= 0) {
        // Above UINT64_MAX >> 4 the top nibble is already in use, so one more digit would lose
        // bits. Sixteen significant hex digits pass, and a seventeenth fails.
        if (v > (UINT64_MAX >> 4)) throw MofSyntaxError{"number too large", line_};
        v = (v << 4) | static_cast<uint64_t>(HexValue(t_[pos_++]));
        ++digits;
      }
      if (digits == 0) throw MofSyntaxError{"malformed number", line_};
      tok.kind = Tok::kInteger;
      tok.magnitude = v;
    } else {
      bool real = false;
      size_t n = ScanDecimalNumber(std::u16string_view(t_).substr(pos_), &real);
      if (n == std::u16string_view::npos) throw MofSyntaxError{"malformed number", line_};
      pos_ += n;
      std::string digits = Utf8FromU16(std::u16string_view(t_).substr(start, pos_ - start));
      if (real) {
        tok.kind = Tok::kReal;
        tok.real = std::strtod(digits.c_str(), nullptr);
        if (!std::isfinite(tok.real)) throw MofSyntaxError{"number too large", line_};
      } else {
        uint64_t v = 0;
        for (char d : digits) {
          uint64_t digit = static_cast<uint64_t>(d - '0');
          // The check comes before multiplying, so v never wraps. For example,
          // 18446744073709551615 is accepted, while 18446744073709551616 fails at its last digit,
          // because 1844674407370955161 exceeds (UINT64_MAX - 6) / 10.
          if (v > (UINT64_MAX - digit) / 10) throw MofSyntaxError{"number too large", line_};
          v = v * 10 + digit;
        }
        tok.kind = Tok::kInteger;
        tok.magnitude = v;
      }
    }
    // A number must not run straight into a name. "12ab" and "0x1Fg" are errors rather than a
    // number followed by an identifier.
    if (pos_ < t_.size() && IsIdentChar(t_[pos_])) throw MofSyntaxError{"malformed number", line_};
    return tok;
  }

  std::u16string Quoted(char16_t quote) {
    std::u16string out;
    uint32_t startLine = line_;
    for (;;) {
      // A string cannot cross a raw line break; a newline inside one must be written as \n. The
      // error names the line where the string opened.
      if (pos_ >= t_.size() || t_[pos_] == u'\n') {
        throw MofSyntaxError{"unterminated string", startLine};
      }
      char16_t c = t_[pos_++];
      if (c == quote) return out;
      if (c != u'\\') {
        out += c;
        continue;
      }
      if (pos_ >= t_.size()) throw MofSyntaxError{"unterminated string", startLine};
      char16_t e = t_[pos_++];
      switch (e) {
        case u'b': out += u'\b'; break;
        case u't': out += u'\t'; break;
        case u'n': out += u'\n'; break;
        case u'f': out += u'\f'; break;
        case u'r': out += u'\r'; break;
        case u'"': out += u'"'; break;
        case u'\'': out += u'\''; break;
        case u'\\': out += u'\\'; break;
        case u'x':
        case u'X': {
          uint32_t v = 0;
          int n = 0;
          // At most four hex digits are read, so "\x41" gives 'A', and in "\x004142" the "42"
          // after 0041 stays literal text.
          while (n < 4 && pos_ < t_.size() && HexValue(t_[pos_]) >= 0) {
            v = (v << 4) | static_cast<uint32_t>(HexValue(t_[pos_++]));
            ++n;
          }
          if (n == 0) throw MofSyntaxError{"malformed \\x escape", line_};
          out += static_cast<char16_t>(v);
          break;
        }
        default:
          throw MofSyntaxError{"unknown escape \\ followed by " + CharText(e), line_};
      }
    }
  }

  // t_ holds the whole decoded text, pos_ is the cursor into it, and line_ is the 1-based line at
  // the cursor.
  std::u16string t_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
};

struct TypeName {
  std::u16string_view name;
  CIMTYPE type;
};
// The type keywords PropertyDecl matches, compared without case. "ref" is not listed, because it
// follows a class name rather than standing as a type.
constexpr TypeName kTypes[] = {
    {u"sint8", CIM_SINT8},     {u"uint8", CIM_UINT8},       {u"sint16", CIM_SINT16},
    {u"uint16", CIM_UINT16},   {u"sint32", CIM_SINT32},     {u"uint32", CIM_UINT32},
    {u"sint64", CIM_SINT64},   {u"uint64", CIM_UINT64},     {u"real32", CIM_REAL32},
    {u"real64", CIM_REAL64},   {u"boolean", CIM_BOOLEAN},   {u"string", CIM_STRING},
    {u"char16", CIM_CHAR16},   {u"datetime", CIM_DATETIME}, {u"object", CIM_OBJECT},
};

// Reads one declaration per Next, looking at one token ahead in cur_. ns_ is the namespace in
// force, and depth_ is the file-wide nesting count kept by Level.
class Parser {
 public:
  Parser(std::u16string text, std::u16string_view ns)
      : lex_(std::move(text)), ns_(std::make_shared<const std::u16string>(ns)) {
    // Loads the first token so every production can inspect cur_ before consuming it.
    Advance();
  }

  // The next declaration into *out; false at the end of the text.
  bool Next(MofDecl* out) {
    while (cur_.kind != Tok::kEnd) {
      if (IsPunct(u"#")) {
        MofBatch pragma;
        Pragma(&pragma);
        if (pragma.decls.empty()) continue;  // a pragma without effect here
        *out = std::move(pragma.decls.back());
        return true;
      }
      std::vector<MofQualifierDecl> quals;
      // A qualifier list is read before it is known what follows. Those before "class" become the
      // class's qualifiers.
      if (IsPunct(u"[")) quals = QualifierList();
      if (IsKeyword(u"class")) {
        auto cls = ClassDecl(std::move(quals));
        *out = {MofDecl::Kind::kClass, ns_, cls, nullptr, cls->line};
        return true;
      } else if (IsKeyword(u"instance")) {
        auto inst = InstanceDecl();
        Expect(u";");
        *out = {MofDecl::Kind::kInstance, ns_, nullptr, inst, inst->line};
        return true;
      } else if (IsKeyword(u"qualifier")) {
        Fail("qualifier declarations are not supported");
      } else {
        Fail("expected \"class\", \"instance of\" or \"#pragma\"");
      }
    }
    return false;
  }

 private:
  // Errors are reported at the line of the lookahead token, which is usually the one that did not
  // fit.
  [[noreturn]] void Fail(const std::string& message) {
    throw MofSyntaxError{message, cur_.line};
  }
  void Advance() { cur_ = lex_.Next(); }
  bool IsPunct(std::u16string_view p) const { return cur_.kind == Tok::kPunct && cur_.text == p; }
  // Keywords match without case, so "Class", "INSTANCE OF" and "True" are all accepted.
  bool IsKeyword(std::u16string_view k) const {
    return cur_.kind == Tok::kIdent && U16EqualsNoCase(cur_.text, k);
  }
  void Expect(std::u16string_view p) {
    if (!IsPunct(p)) Fail("expected '" + Utf8FromU16(p) + "'");
    Advance();
  }
  void ExpectKeyword(std::u16string_view k) {
    if (!IsKeyword(k)) Fail("expected \"" + Utf8FromU16(k) + "\"");
    Advance();
  }
  std::u16string Ident(const char* what) {
    if (cur_.kind != Tok::kIdent) Fail(std::string("expected ") + what);
    std::u16string s = cur_.text;
    Advance();
    return s;
  }

  void Pragma(MofBatch* out) {
    uint32_t line = cur_.line;
    Advance();
    if (!IsKeyword(u"pragma")) Fail("expected \"pragma\" after '#'");
    Advance();
    std::u16string name = Ident("a pragma name");
    Expect(u"(");
    if (cur_.kind != Tok::kString) Fail("expected a string in the pragma");
    std::u16string arg = cur_.text;
    Advance();
    Expect(u")");
    if (!U16EqualsNoCase(name, u"namespace")) return;  // locale, classflags, ...: no effect here
    std::u16string ns = arg;
    bool absolute = false;
    // A leading server part is dropped through the separator after the server. For example,
    // `\\.\root\x` becomes `root\x` and is absolute, while `\\server` with nothing after it is
    // malformed.
    if (ns.size() >= 2 && (ns[0] == u'\\' || ns[0] == u'/') && (ns[1] == u'\\' || ns[1] == u'/')) {
      size_t sep = ns.find_first_of(u"\\/", 2);
      if (sep == std::u16string::npos) throw MofSyntaxError{"malformed namespace in the pragma", line};
      ns = ns.substr(sep + 1);
      absolute = true;
    }
    ns = NormaliseNamespace(ns);
    if (ns.empty()) throw MofSyntaxError{"empty namespace in the pragma", line};
    size_t first = ns.find(u'\\');
    // A name whose first segment is "root" is absolute even without slashes. Under "root\cimv2",
    // "root\default" replaces the namespace, while "sub" gives "root\cimv2\sub".
    if (U16EqualsNoCase(std::u16string_view(ns).substr(0, first), u"root")) absolute = true;
    std::u16string made = absolute ? ns : *ns_ + u"\\" + ns;
    if (made.size() > kMaxNamespaceName) {
      throw MofSyntaxError{"namespace name longer than " + std::to_string(kMaxNamespaceName) + " characters", line};
    }
    ns_ = std::make_shared<const std::u16string>(std::move(made));
    out->decls.push_back({MofDecl::Kind::kNamespace, ns_, nullptr, nullptr, line});
  }

  std::vector<MofQualifierDecl> QualifierList() {
    std::vector<MofQualifierDecl> quals;
    std::unordered_set<std::u16string> names;  // folded
    Expect(u"[");
    for (;;) {
      MofQualifierDecl q;
      q.line = cur_.line;
      q.name = Ident("a qualifier name");
      // Names are folded to lower case before the duplicate check, so "Key" and "KEY" in one list
      // are the same qualifier.
      if (!names.insert(U16ToLower(q.name)).second) Fail("qualifier " + Utf8FromU16(q.name) + " given twice");
      // A qualifier's value is either one literal in parentheses, as in Description("x"), or an
      // array in braces, as in Values{"a", "b"}. With neither, hasValue stays false.
      if (IsPunct(u"(")) {
        Advance();
        q.value = Literal();
        q.hasValue = true;
        Expect(u")");
      } else if (IsPunct(u"{")) {
        q.value = ArrayLiteral();
        q.hasValue = true;
      }
      // Flavours follow a single colon, separated by spaces, such as ": ToSubclass Amended". At
      // least one is required.
      if (IsPunct(u":")) {
        Advance();
        bool any = false;
        while (cur_.kind == Tok::kIdent) {
          Flavor(&q);
          any = true;
        }
        if (!any) Fail("expected a flavour after ':'");
      }
      quals.push_back(std::move(q));
      if (IsPunct(u",")) {
        Advance();
        continue;
      }
      Expect(u"]");
      return quals;
    }
  }

  // Applies one flavour to the qualifier; flavours take effect in the order written. So
  // "DisableOverride EnableOverride" leaves the qualifier overridable, and "Translatable" is
  // accepted with no effect.
  void Flavor(MofQualifierDecl* q) {
    std::u16string f = cur_.text;
    if (U16EqualsNoCase(f, u"ToSubclass")) {
      q->toSubclass = true;
    } else if (U16EqualsNoCase(f, u"Restricted")) {
      q->restricted = true;
    } else if (U16EqualsNoCase(f, u"ToInstance")) {
      q->flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE;
    } else if (U16EqualsNoCase(f, u"DisableOverride")) {
      q->flavor |= WBEM_FLAVOR_NOT_OVERRIDABLE;
    } else if (U16EqualsNoCase(f, u"EnableOverride")) {
      q->flavor &= ~WBEM_FLAVOR_NOT_OVERRIDABLE;
    } else if (U16EqualsNoCase(f, u"Amended")) {
      q->flavor |= WBEM_FLAVOR_AMENDED;
    } else if (!U16EqualsNoCase(f, u"Translatable")) {
      Fail("unknown flavour " + Utf8FromU16(f));
    }
    // The conflict is checked after each flavour, so the error is raised at whichever of the pair
    // comes second.
    if (q->toSubclass && q->restricted) Fail("ToSubclass and Restricted together");
    Advance();
  }

  // Called with cur_ on "class". Consumes through the closing "};", collecting properties until
  // the brace.
  std::shared_ptr<MofClassDecl> ClassDecl(std::vector<MofQualifierDecl> quals) {
    auto cls = std::make_shared<MofClassDecl>();
    cls->line = cur_.line;
    cls->ns = ns_;
    cls->qualifiers = std::move(quals);
    Advance();  // class
    cls->name = Ident("a class name");
    if (IsPunct(u":")) {
      Advance();
      cls->superclass = Ident("a superclass name");
    }
    Expect(u"{");
    // A property declared twice is found by the applier, which looks every
    // name up anyway.
    while (!IsPunct(u"}")) {
      if (cur_.kind == Tok::kEnd) Fail("unterminated class declaration");
      cls->properties.push_back(PropertyDecl());
    }
    Advance();
    Expect(u";");
    return cls;
  }

  MofPropertyDecl PropertyDecl() {
    MofPropertyDecl p;
    if (IsPunct(u"[")) p.qualifiers = QualifierList();
    p.line = cur_.line;
    std::u16string typeName = Ident("a property type");
    bool known = false;
    // The loop does not stop at a match. The names in kTypes differ, so at most one entry can
    // match.
    for (const TypeName& t : kTypes) {
      if (U16EqualsNoCase(t.name, typeName)) {
        p.type = t.type;
        known = true;
      }
    }
    // An unknown type word is a class name. "Disk ref D;" makes a reference to Disk, and "Disk D;"
    // makes an embedded Disk object; refClass keeps the name in either case.
    if (!known) {
      if (IsKeyword(u"ref")) {
        Advance();
        p.type = CIM_REFERENCE;
      } else {
        p.type = CIM_OBJECT;  // an embedded instance of that class
      }
      p.refClass = typeName;
    }
    p.name = Ident("a property name");
    if (IsPunct(u"(")) Fail("methods are not supported");
    // "uint8 Data[];" and "uint8 Data[4];" both make an array type. Any size given is read and not
    // kept.
    if (IsPunct(u"[")) {
      Advance();
      if (cur_.kind == Tok::kInteger) Advance();
      Expect(u"]");
      p.type |= CIM_FLAG_ARRAY;
    }
    if (IsPunct(u"=")) {
      Advance();
      // A default may be a single literal or a braced array. The value is not checked against the
      // declared type here.
      p.defaultValue = Initializer();
      p.hasDefault = true;
    }
    Expect(u";");
    return p;
  }

  // Called with cur_ on "instance". Serves both top-level declarations and embedded "instance of"
  // values, so the Level guard counts each of them.
  std::shared_ptr<MofInstanceDecl> InstanceDecl() {
    Level level(this);
    auto inst = std::make_shared<MofInstanceDecl>();
    inst->line = cur_.line;
    inst->ns = ns_;
    Advance();  // instance
    ExpectKeyword(u"of");
    inst->className = Ident("a class name");
    // "instance of X as $A" names the instance so later values can refer to it as $A.
    if (IsKeyword(u"as")) {
      Advance();
      Expect(u"$");
      inst->alias = Ident("an alias name");
    }
    Expect(u"{");
    // A value given twice is found by the applier, which looks every name
    // up anyway.
    while (!IsPunct(u"}")) {
      if (cur_.kind == Tok::kEnd) Fail("unterminated instance");
      if (IsPunct(u"[")) QualifierList();  // instance qualifiers: accepted, not kept
      uint32_t line = cur_.line;
      std::u16string name = Ident("a property name");
      Expect(u"=");
      MofValue v = Initializer();
      Expect(u";");
      // valueLines runs parallel to values, so the applier can report each property's error at the
      // property's own line.
      inst->values.emplace_back(std::move(name), std::move(v));
      inst->valueLines.push_back(line);
    }
    Advance();
    return inst;
  }

  MofValue Initializer() {
    if (IsPunct(u"{")) return ArrayLiteral();
    return Literal();
  }

  // Items are read with Literal, not Initializer, so an array cannot hold another array. An
  // embedded instance item still opens its own level.
  MofValue ArrayLiteral() {
    Level level(this);
    MofValue v;
    v.kind = MofValue::Kind::kArray;
    v.line = cur_.line;
    Expect(u"{");
    // "{}" gives an array with no items, which is still of kind kArray.
    if (IsPunct(u"}")) {
      Advance();
      return v;
    }
    for (;;) {
      v.items.push_back(Literal());
      if (IsPunct(u",")) {
        Advance();
        continue;
      }
      Expect(u"}");
      return v;
    }
  }

  // Reads one scalar value. It handles signed numbers, joined strings, chars, booleans, null,
  // embedded instances and $alias references.
  MofValue Literal() {
    MofValue v;
    v.line = cur_.line;
    if (IsPunct(u"-") || IsPunct(u"+")) {
      bool negative = IsPunct(u"-");
      Advance();
      if (cur_.kind == Tok::kInteger) {
        v.kind = MofValue::Kind::kInteger;
        // "-0" is stored without a sign, so a zero integer is never negative.
        v.negative = negative && cur_.magnitude != 0;
        v.magnitude = cur_.magnitude;
      } else if (cur_.kind == Tok::kReal) {
        v.kind = MofValue::Kind::kReal;
        v.real = negative ? -cur_.real : cur_.real;
      } else {
        Fail("expected a number after the sign");
      }
      Advance();
      return v;
    }
    switch (cur_.kind) {
      case Tok::kInteger:
        v.kind = MofValue::Kind::kInteger;
        v.magnitude = cur_.magnitude;
        Advance();
        return v;
      case Tok::kReal:
        v.kind = MofValue::Kind::kReal;
        v.real = cur_.real;
        Advance();
        return v;
      case Tok::kString:
        v.kind = MofValue::Kind::kString;
        // Consecutive string tokens make one value: "ab" "cd" gives "abcd", including across line
        // breaks.
        while (cur_.kind == Tok::kString) {  // adjacent strings join
          v.text += cur_.text;
          Advance();
        }
        return v;
      case Tok::kChar:
        v.kind = MofValue::Kind::kChar;
        v.text = cur_.text;
        Advance();
        return v;
      case Tok::kIdent:
        if (IsKeyword(u"true") || IsKeyword(u"false")) {
          v.kind = MofValue::Kind::kBool;
          v.boolean = IsKeyword(u"true");
          Advance();
          return v;
        }
        // null returns the value as constructed, with only its line set.
        if (IsKeyword(u"null")) {
          Advance();
          return v;
        }
        // An embedded instance reuses InstanceDecl, which opens one nesting level for it.
        if (IsKeyword(u"instance")) {
          v.kind = MofValue::Kind::kInstance;
          v.instance = InstanceDecl();
          return v;
        }
        Fail("expected a value");
      case Tok::kPunct:
        // "$A" refers to an instance declared with "as $A". Only the name is kept here, for the
        // applier to resolve.
        if (IsPunct(u"$")) {
          Advance();
          v.kind = MofValue::Kind::kAlias;
          v.text = Ident("an alias name");
          return v;
        }
        Fail("expected a value");
      case Tok::kEnd:
        Fail("expected a value");
    }
    Fail("expected a value");
  }

  // One level of nesting for as long as it lives; the count is the
  // file's, whatever opens the level.
  class Level {
   public:
    // Fail throws out of the constructor, so that level's destructor never runs. This leaves
    // depth_ raised, but MofReader drops the whole parser after any error.
    explicit Level(Parser* p) : p_(p) {
      if (++p_->depth_ > kMaxNesting) p_->Fail("values nested too deeply (more than 32 levels)");
    }
    ~Level() { --p_->depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Parser* p_;
  };

  Lexer lex_;
  Token cur_;
  MofNamespace ns_;
  int depth_ = 0;
};

}  // namespace

// MofReader's state. text is the caller's bytes, which are not copied here, and ns is the starting
// namespace. failed makes every error final.
struct MofReader::Impl {
  std::string_view text;
  std::u16string ns;
  std::unique_ptr<Parser> parser;  // made at the first Next (decoding may fail)
  bool failed = false;
};

MofReader::MofReader(std::string_view text, std::u16string_view ns) : impl_(std::make_unique<Impl>()) {
  impl_->text = text;
  impl_->ns = ns.empty() ? std::u16string(u"root\\cimv2") : std::u16string(ns);
}

MofReader::~MofReader() = default;

// Returns S_OK with one declaration, S_FALSE at the end, or WBEM_E_INVALID_SYNTAX with *message
// and *line set.
HRESULT MofReader::Next(MofDecl* decl, std::string* message, uint32_t* line) {
  // After a failure, later calls return the same code without touching message or line again.
  if (impl_->failed) return WBEM_E_INVALID_SYNTAX;
  try {
    // Decoding happens inside the try block, so a bad byte is reported through message and line,
    // like any other syntax error.
    if (impl_->parser == nullptr) impl_->parser = std::make_unique<Parser>(DecodeText(impl_->text), impl_->ns);
    return impl_->parser->Next(decl) ? S_OK : S_FALSE;
  } catch (const MofSyntaxError& e) {
    impl_->failed = true;
    impl_->parser.reset();
    *message = e.message;
    *line = e.line;
    return WBEM_E_INVALID_SYNTAX;
  }
}

HRESULT ParseMof(std::string_view text, std::u16string_view ns, MofBatch* out,
                 std::string* message, uint32_t* line) {
  *out = MofBatch();
  // Collects every declaration of the text into one batch. *out is cleared first and filled only
  // on success, so on failure the caller sees an empty batch.
  MofReader reader(text, ns);
  MofBatch batch;
  for (;;) {
    MofDecl decl;
    HRESULT hr = reader.Next(&decl, message, line);
    if (hr == S_FALSE) break;
    if (FAILED(hr)) return hr;
    batch.decls.push_back(std::move(decl));
  }
  *out = std::move(batch);
  return S_OK;
}

}  // namespace platform::wmi
