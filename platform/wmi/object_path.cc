// Object path parser and the canonical path text.
#include "platform/wmi/object_path.h"

#include <algorithm>

#include "platform/com/utf16.h"
#include "platform/wmi/wbem_status.h"
#include "platform/wmi/wmi_text.h"

namespace platform::wmi {

namespace {

constexpr auto IsBlank = IsBlankUnit;
constexpr auto IsIdentStart = IsNameStart;
constexpr auto IsIdentChar = IsNameUnit;
// Backslash and slash are accepted alike everywhere a separator may stand.
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

class PathParser {
 public:
  explicit PathParser(std::u16string_view t) : t_(t) {}

  bool Parse(ObjectPath* out) {
    SkipBlanks();
    // Two leading separators start a server name, which ends at the next separator. Reaching the
    // end, or a ':' first, fails. "\\S\root:C" gives server "S" and namespace "root".
    if (pos_ + 1 < t_.size() && IsSep(t_[pos_]) && IsSep(t_[pos_ + 1])) {
      pos_ += 2;
      size_t start = pos_;
      while (pos_ < t_.size() && !IsSep(t_[pos_]) && t_[pos_] != u':') ++pos_;
      if (pos_ == start || pos_ >= t_.size() || !IsSep(t_[pos_])) return false;
      out->server.assign(t_.substr(start, pos_ - start));
      ++pos_;
      // With a server the namespace prefix is required, and it must not normalise to empty.
      size_t colon = FindNamespaceColon();
      if (colon == std::u16string_view::npos) return false;
      out->ns = NormaliseNamespace(t_.substr(pos_, colon - pos_));
      if (out->ns.empty()) return false;
      pos_ = colon + 1;
    } else if (size_t colon = FindNamespaceColon(); colon != std::u16string_view::npos) {
      out->ns = NormaliseNamespace(t_.substr(pos_, colon - pos_));
      if (out->ns.empty()) return false;
      pos_ = colon + 1;
    }
    SkipBlanks();
    if (!Ident(&out->className)) return false;
    SkipBlanks();
    if (AtEnd()) return true;
    // The '=' form is either "C=@" (a singleton) or "C=5", one key with an empty name, which
    // FormatRelPath writes back as "C=5".
    if (t_[pos_] == u'=') {
      ++pos_;
      SkipBlanks();
      if (!AtEnd() && t_[pos_] == u'@') {
        ++pos_;
        out->singleton = true;
      } else {
        PathKey key;
        if (!Value(&key)) return false;
        out->keys.push_back(std::move(key));
      }
      SkipBlanks();
      return AtEnd();
    }
    if (t_[pos_] != u'.') return false;
    ++pos_;
    for (;;) {
      SkipBlanks();
      PathKey key;
      if (!Ident(&key.name)) return false;
      // Key names are compared without case, so C.A=1,a=2 is refused.
      for (const PathKey& k : out->keys) {
        if (U16EqualsNoCase(k.name, key.name)) return false;
      }
      SkipBlanks();
      if (AtEnd() || t_[pos_] != u'=') return false;
      ++pos_;
      SkipBlanks();
      if (!Value(&key)) return false;
      out->keys.push_back(std::move(key));
      SkipBlanks();
      if (AtEnd()) return true;
      // After a comma another key must follow: "C.A=1," loops back and fails in Ident.
      if (t_[pos_] != u',') return false;
      ++pos_;
    }
  }

 private:
  // The ':' that ends a namespace prefix: before any '=', '.' or quote.
  size_t FindNamespaceColon() const {
    for (size_t i = pos_; i < t_.size(); ++i) {
      char16_t c = t_[i];
      if (c == u':') return i;
      if (c == u'=' || c == u'"' || c == u'.' || c == u'\'') return std::u16string_view::npos;
    }
    return std::u16string_view::npos;
  }
  bool AtEnd() const { return pos_ >= t_.size(); }
  void SkipBlanks() {
    while (pos_ < t_.size() && IsBlank(t_[pos_])) ++pos_;
  }
  bool Ident(std::u16string* out) {
    if (AtEnd() || !IsIdentStart(t_[pos_])) return false;
    size_t start = pos_;
    while (pos_ < t_.size() && IsIdentChar(t_[pos_])) ++pos_;
    out->assign(t_.substr(start, pos_ - start));
    return true;
  }
  bool Value(PathKey* key) {
    if (AtEnd()) return false;
    char16_t c = t_[pos_];
    if (c == u'"') {
      ++pos_;
      key->quoted = true;
      while (pos_ < t_.size() && t_[pos_] != u'"') {
        char16_t d = t_[pos_++];
        if (d == u'\\' && pos_ < t_.size() && (t_[pos_] == u'"' || t_[pos_] == u'\\')) {
          d = t_[pos_++];
        }
        key->text += d;
      }
      if (AtEnd()) return false;
      ++pos_;
      return true;
    }
    size_t start = pos_;
    while (pos_ < t_.size() && !IsBlank(t_[pos_]) && t_[pos_] != u',') ++pos_;
    std::u16string_view word = t_.substr(start, pos_ - start);
    if (word.empty()) return false;
    // Booleans match without case and are stored in upper case.
    if (U16EqualsNoCase(word, u"TRUE") || U16EqualsNoCase(word, u"FALSE")) {
      key->text = U16EqualsNoCase(word, u"TRUE") ? u"TRUE" : u"FALSE";
      return true;
    }
    size_t i = 0;
    if (word[0] == u'-' || word[0] == u'+') i = 1;
    if (i >= word.size()) return false;
    // Hex needs at least one digit after "0x": for plain "0x" the test is false, and 'x' then
    // fails as a decimal digit. The text is kept as written, and its range is not checked here.
    bool hex = word.size() > i + 2 && word[i] == u'0' && (word[i + 1] == u'x' || word[i + 1] == u'X');
    for (size_t j = hex ? i + 2 : i; j < word.size(); ++j) {
      char16_t d = word[j];
      bool ok = (d >= u'0' && d <= u'9') ||
                (hex && ((d >= u'a' && d <= u'f') || (d >= u'A' && d <= u'F')));
      if (!ok) return false;
    }
    key->text.assign(word);
    return true;
  }

  std::u16string_view t_;
  size_t pos_ = 0;
};

}  // namespace

HRESULT ParseObjectPath(std::u16string_view text, ObjectPath* out) {
  *out = ObjectPath();
  ObjectPath p;
  PathParser parser(text);
  if (!parser.Parse(&p)) return WBEM_E_INVALID_OBJECT_PATH;
  *out = std::move(p);
  return S_OK;
}

std::u16string QuotePathString(std::u16string_view text) {
  std::u16string out = u"\"";
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  out += u'"';
  return out;
}

std::u16string FormatRelPath(const ObjectPath& path) {
  std::u16string out = path.className;
  if (path.singleton) return out + u"=@";
  // Pointers are sorted so that path.keys keeps its written order. stable_sort keeps names equal
  // without case in the order they came.
  std::vector<const PathKey*> keys;
  for (const PathKey& k : path.keys) keys.push_back(&k);
  std::stable_sort(keys.begin(), keys.end(), [](const PathKey* a, const PathKey* b) {
    return U16CompareNoCase(a->name, b->name) < 0;
  });
  char16_t sep = u'.';
  for (const PathKey* k : keys) {
    // The unnamed key of the "C=value" form is written straight after '=', with no dot or name.
    if (k->name.empty()) {
      out += u'=';
    } else {
      out += sep;
      out += k->name;
      out += u'=';
    }
    out += k->quoted ? QuotePathString(k->text) : k->text;
    sep = u',';
  }
  return out;
}

// Trims blanks, turns each run of separators into one backslash, and drops leading and trailing
// ones: " /root//cimv2/ " gives "root\cimv2". The leading '/' is skipped while out is empty, the
// second '/' of "//" is skipped after a '\', and the final '\' is popped.
std::u16string NormaliseNamespace(std::u16string_view ns) {
  size_t b = 0;
  while (b < ns.size() && IsBlank(ns[b])) ++b;
  size_t e = ns.size();
  while (e > b && IsBlank(ns[e - 1])) --e;
  std::u16string out;
  for (char16_t c : ns.substr(b, e - b)) {
    if (!IsSep(c)) {
      out += c;
    } else if (!out.empty() && out.back() != u'\\') {
      out += u'\\';
    }
  }
  while (!out.empty() && out.back() == u'\\') out.pop_back();
  return out;
}

}  // namespace platform::wmi

namespace platform::wmi {

bool NormalisePathNumber(std::u16string_view text, std::u16string* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  bool hex = text.size() > i + 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X');
  if (hex) i += 2;
  if (i >= text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    int d = HexDigitValue(text[i]);
    if (d < 0 || (!hex && d > 9)) return false;
    uint64_t base = hex ? 16 : 10;
    // v*base+d fits in 64 bits exactly when v <= (UINT64_MAX-d)/base, so this test comes before
    // the multiply.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / base) return false;
    v = v * base + static_cast<uint64_t>(d);
  }
  // A negative magnitude may reach 2^63, the size of INT64_MIN. The sign is dropped for zero, so
  // "-0" gives "0", while "-0x10" gives "-16".
  if (negative && v > uint64_t{1} << 63) return false;
  *out = DecimalText(v, negative && v != 0);
  return true;
}

std::u16string PathIdentity(std::u16string_view path, std::u16string_view currentNs) {
  ObjectPath p;
  if (FAILED(ParseObjectPath(path, &p))) return u"";
  for (PathKey& k : p.keys) {
    std::u16string n;
    // Only unquoted keys are rewritten. TRUE and FALSE are not numbers, so they stay as they are.
    if (!k.quoted && NormalisePathNumber(k.text, &n)) k.text = std::move(n);
  }
  std::u16string ns = p.ns.empty() ? NormaliseNamespace(currentNs) : p.ns;
  // Both "\\S\ROOT:Cls.Id=0x1F" and "root:cls.id=31" give "root:cls.id=31". Folding to lower case
  // also folds quoted values, so "A" and "a" keys match.
  return U16ToLower(ns) + u":" + U16ToLower(FormatRelPath(p));
}

}  // namespace platform::wmi
