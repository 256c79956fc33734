/*
 * Turns a WQL event query into a NotificationQuery and checks its classes against a repository
 * namespace. The Lexer splits the text into words, strings, numbers and stars. `parse` walks the
 * fixed grammar and collects the FROM name and the ISA names. ParseNotificationQuery then picks
 * the event kind from the FROM name and looks each class up. SelectsInstanceOf is the matching
 * step for a parsed intrinsic query. Nothing is kept between calls.
 */
#include "platform/wmi/notification_query.h"

#include "platform/com/utf16.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

namespace {

// kEnd is both the default kind and what Next returns at the end of the text. kBad stands for any
// text the grammar has no use for; it is never a keyword, so any parse step that meets it fails.
enum class Tok { kWord, kString, kNumber, kStar, kEnd, kBad };

struct Token {
  Tok kind = Tok::kEnd;
  std::u16string text;  // a word as written, a string unescaped
};

bool isWordStart(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

class Lexer {
 public:
  explicit Lexer(std::u16string_view text) : s_(text) {}

  // Blanks are skipped first. At the end of the text the default token (kEnd) comes back, and
  // calling again keeps returning kEnd.
  Token Next() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    Token t;
    if (i_ == s_.size()) return t;
    char16_t c = s_[i_];
    if (c == u'*') {
      ++i_;
      t.kind = Tok::kStar;
    } else if (isWordStart(c)) {
      size_t start = i_;
      while (i_ < s_.size() && (isWordStart(s_[i_]) || isDigit(s_[i_]))) ++i_;
      t.kind = Tok::kWord;
      t.text = s_.substr(start, i_ - start);
    } else if (isDigit(c)) {
      size_t start = i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      // A fraction needs a digit after the dot: "5.25" is a number, "5." is bad.
      if (i_ < s_.size() && s_[i_] == u'.') {
        ++i_;
        if (i_ == s_.size() || !isDigit(s_[i_])) return bad();
        while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      }
      // A number runs into nothing but a blank or the end.
      if (i_ < s_.size() && !isBlank(s_[i_])) return bad();
      t.kind = Tok::kNumber;
      t.text = s_.substr(start, i_ - start);
    } else if (c == u'"' || c == u'\'') {
      ++i_;
      for (;;) {
        if (i_ == s_.size()) return bad();
        char16_t d = s_[i_++];
        if (d == c) break;
        if (d == u'\\') {
          if (i_ == s_.size()) return bad();
          d = s_[i_++];
          if (d != u'"' && d != u'\'' && d != u'\\') return bad();
        }
        t.text.push_back(d);
      }
      t.kind = Tok::kString;
    } else {
      return bad();
    }
    return t;
  }

 private:
  Token bad() {
    Token t;
    t.kind = Tok::kBad;
    return t;
  }
  std::u16string_view s_;
  size_t i_ = 0;
};

bool isKeyword(const Token& t, std::u16string_view word) {
  return t.kind == Tok::kWord && U16EqualsNoCase(t.text, word);
}

// Reads the grammar; classes are checked afterwards.
bool parse(std::u16string_view text, std::u16string* from, std::vector<std::u16string>* isa) {
  Lexer lex(text);
  Token t = lex.Next();
  // The || chain runs left to right and stops at the first failure, so the three Next calls
  // consume SELECT, * and FROM in that order.
  if (!isKeyword(t, u"SELECT") || lex.Next().kind != Tok::kStar || !isKeyword(lex.Next(), u"FROM")) {
    return false;
  }
  t = lex.Next();
  if (t.kind != Tok::kWord) return false;
  *from = t.text;
  t = lex.Next();
  // WITHIN's number is read and dropped; only its presence as a number is checked.
  if (isKeyword(t, u"WITHIN")) {
    if (lex.Next().kind != Tok::kNumber) return false;
    t = lex.Next();
  }
  if (isKeyword(t, u"WHERE")) {
    for (;;) {
      // Each clause must be exactly TargetInstance ISA "name", joined only by OR. AND or
      // parentheses fail, and so does an empty class string.
      if (!isKeyword(lex.Next(), kTargetInstance) || !isKeyword(lex.Next(), u"ISA")) return false;
      Token cls = lex.Next();
      if (cls.kind != Tok::kString || cls.text.empty()) return false;
      isa->push_back(std::move(cls.text));
      t = lex.Next();
      if (!isKeyword(t, u"OR")) break;
    }
  }
  // Whatever follows the last clause, or the FROM class when there is no WHERE, must be the end. A
  // stray or bad token fails here.
  return t.kind == Tok::kEnd;
}

}  // namespace

HRESULT ParseNotificationQuery(const Repository& repo, std::u16string_view ns,
                               std::u16string_view language, std::u16string_view query,
                               NotificationQuery* out) {
  // The language is checked before the namespace, and both before the text, so a query with
  // several faults reports the first of these.
  if (!U16EqualsNoCase(language, u"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
  if (!repo.HasNamespace(ns)) return WBEM_E_INVALID_NAMESPACE;
  std::u16string from;
  std::vector<std::u16string> isa;
  if (!parse(query, &from, &isa)) return WBEM_E_INVALID_QUERY;

  NotificationQuery q;
  // The FROM name is compared without case to the three intrinsic event classes. Any other name is
  // taken as an extrinsic event class and checked below.
  if (U16EqualsNoCase(from, kInstanceCreationEvent)) {
    q.kind = NotificationKind::kCreation;
  } else if (U16EqualsNoCase(from, kInstanceModificationEvent)) {
    q.kind = NotificationKind::kModification;
  } else if (U16EqualsNoCase(from, kInstanceDeletionEvent)) {
    q.kind = NotificationKind::kDeletion;
  } else {
    q.kind = NotificationKind::kExtrinsic;
  }

  if (q.kind == NotificationKind::kExtrinsic) {
    // An extrinsic query may not carry a WHERE ISA clause: "SELECT * FROM E WHERE TargetInstance
    // ISA 'X'" gives WBEM_E_INVALID_QUERY.
    if (!isa.empty()) return WBEM_E_INVALID_QUERY;
    ClassRef cls;
    if (FAILED(repo.GetClass(ns, from, &cls)) || cls == nullptr) return WBEM_E_INVALID_CLASS;
    if (!cls->IsA(kExtrinsicEvent)) return WBEM_E_INVALID_QUERY;  // not an event class
    // The repository's spelling of the class is stored, not the query's.
    q.classes.push_back(cls->name);
  } else {
    // An intrinsic query needs at least one ISA class. Each class is only checked to exist, and
    // its name is kept as the query wrote it.
    if (isa.empty()) return WBEM_E_INVALID_QUERY;
    for (std::u16string& name : isa) {
      ClassRef cls;
      if (FAILED(repo.GetClass(ns, name, &cls)) || cls == nullptr) return WBEM_E_INVALID_CLASS;
      q.classes.push_back(std::move(name));
    }
  }
  *out = std::move(q);
  return S_OK;
}

// An empty class list selects nothing. IsA matches the class's own name and its derivation,
// without case.
bool SelectsInstanceOf(const NotificationQuery& q, const ClassDef& cls) {
  for (const std::u16string& name : q.classes) {
    if (cls.IsA(name)) return true;
  }
  return false;
}

}  // namespace platform::wmi
