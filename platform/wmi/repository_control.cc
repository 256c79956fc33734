/*
 * Carries out control-channel requests against the repository: Handle dispatches by operation,
 * sends MOF text through LoadMofText with flags chosen by the operation, and otherwise builds an
 * instance or event from the request's name=value pairs. Each pair passes through applyPairs,
 * which converts its text with ValueFromText (trim, NULL, array split, then scalarFromText per
 * element) against the class's property type before anything is stored. Every outcome returns as
 * an HRESULT plus a message: answer supplies hresultText's words for a failure without one, and a
 * success says what was done. Nothing is kept between requests.
 */
#include "platform/wmi/repository_control.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "platform/com/utf16.h"
#include "platform/os/text.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/mof_text.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

namespace {

// Only spaces and tabs are stripped; any other whitespace stays part of the value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HRESULT mismatch(std::string* error, std::string why) {
  *error = std::move(why);
  return WBEM_E_TYPE_MISMATCH;
}

// A "quoted" text unescaped into *out; false when it is not one.
bool unquote(std::string_view s, std::string* out) {
  // Both ends must be quotation marks, so `""` yields an empty string and a lone `"` is not quoted
  // text.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  out->clear();
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      // An escape needs a character before the closing quote, so `"a\"` fails: its backslash would
      // consume the closing mark.
      if (i + 2 >= s.size()) return false;
      c = s[++i];
      if (c != '"' && c != '\\') return false;
    } else if (c == '"') {
      return false;
    }
    out->push_back(c);
  }
  return true;
}

// The elements of "{a, b, "c,d"}", split at commas outside quotes.
bool splitArray(std::string_view s, std::vector<std::string_view>* out) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
  s = trim(s.substr(1, s.size() - 2));
  out->clear();
  // `{}` and `{ }` give zero elements, which is a valid empty array.
  if (s.empty()) return true;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Inside quotes a backslash skips the next character, so `\"` does not end the quoted run.
    // Elements keep their quotes: `{a, "c,d"}` gives `a` and `"c,d"`, which scalarFromText
    // unquotes later.
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == ',') {
      out->push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // An unterminated quote makes the whole array invalid.
  if (quoted) return false;
  out->push_back(trim(s.substr(start)));
  return true;
}

template <class T>
bool parseInteger(std::string_view s, T* out) {
  bool negative = !s.empty() && s.front() == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  int base = 10;
  // The prefix counts only with digits after it; a bare `0x` is parsed as decimal and fails at the
  // `x`.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  // This rejects a second sign, as in `--5` or `-0x-5`; from_chars alone would not catch the sign
  // after the hexadecimal prefix.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if constexpr (std::is_signed_v<T>) {
    if (!negative) {
      if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      *out = static_cast<int64_t>(magnitude);
    } else {
      // A negative magnitude may reach 2^63. The next line negates magnitude-1 and subtracts 1 so
      // that 2^63 becomes INT64_MIN without overflowing.
      if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
      *out = magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
    }
  } else {
    // Any leading minus fails for unsigned targets, even `-0`.
    if (negative) return false;
    *out = magnitude;
  }
  return true;
}

HRESULT scalarFromText(std::string_view text, CIMTYPE type, CimScalar* out, std::string* error) {
  std::string s;
  // Quoted text is unescaped; bare text is used as it stands. Each case below decides whether it
  // accepts quoted, bare, or either form.
  const bool quoted = unquote(text, &s);
  if (!quoted) s = std::string(text);
  switch (type) {
    case CIM_STRING:
    case CIM_REFERENCE:
      *out = U16FromUtf8(s);
      return S_OK;
    case CIM_DATETIME:
      // Only the length is checked, not the digits or the separator.
      if (s.size() != 25) return mismatch(error, "a datetime has 25 characters (yyyymmddHHMMSS.mmmmmmsUUU)");
      *out = U16FromUtf8(s);
      return S_OK;
    case CIM_CHAR16: {
      std::u16string u = U16FromUtf8(s);
      int64_t n = 0;
      // `"A"` gives 65 (one UTF-16 unit), and bare `65` gives the same. A bare `A` fails, and so
      // does a quoted `"65"` (two units).
      if (quoted && u.size() == 1) {
        *out = static_cast<int64_t>(u[0]);
      } else if (!quoted && parseInteger(s, &n) && n >= 0 && n <= 0xFFFF) {
        *out = n;
      } else {
        return mismatch(error, "a char16 is one character or a number up to 65535");
      }
      return S_OK;
    }
    case CIM_BOOLEAN:
      // Quoted booleans are refused, so `"TRUE"` is a mismatch while `TRUE`, `true` and `1` are
      // accepted.
      if (quoted) return mismatch(error, "a boolean is TRUE or FALSE");
      if (EqualsNoCase(s, "TRUE") || s == "1") {
        *out = true;
      } else if (EqualsNoCase(s, "FALSE") || s == "0") {
        *out = false;
      } else {
        return mismatch(error, "a boolean is TRUE or FALSE");
      }
      return S_OK;
    case CIM_REAL32:
    case CIM_REAL64: {
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      // Quotes, empty text and trailing characters are refused; from_chars accepts forms such as
      // `1.5e3`.
      if (quoted || s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        return mismatch(error, "not a number");
      }
      *out = d;
      return S_OK;
    }
    case CIM_OBJECT:
      return mismatch(error, "an embedded object is given only in MOF text");
    default:
      break;
  }
  // The integer types map to their bounds. Signed types parse into int64 and are compared both
  // ways, unsigned ones into uint64: `0x100` for CIM_UINT8 is 256 > 255, and `-129` for CIM_SINT8
  // is below -128; both are mismatches.
  struct Range {
    CIMTYPE type;
    int64_t min;
    uint64_t max;
  };
  static constexpr Range kRanges[] = {
      {CIM_SINT8, -128, 127},
      {CIM_SINT16, -32768, 32767},
      {CIM_SINT32, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
      {CIM_SINT64, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
      {CIM_UINT8, 0, 255},
      {CIM_UINT16, 0, 65535},
      {CIM_UINT32, 0, std::numeric_limits<uint32_t>::max()},
      {CIM_UINT64, 0, std::numeric_limits<uint64_t>::max()},
  };
  for (const Range& r : kRanges) {
    if (r.type != type) continue;
    if (quoted) return mismatch(error, "a number is written without quotation marks");
    if (r.min < 0) {
      int64_t v = 0;
      if (!parseInteger(s, &v) || v < r.min || v > static_cast<int64_t>(r.max)) {
        return mismatch(error, "not an integer in the property's range");
      }
      *out = v;
    } else {
      uint64_t v = 0;
      if (!parseInteger(s, &v) || v > r.max) return mismatch(error, "not an integer in the property's range");
      *out = v;
    }
    return S_OK;
  }
  // Any type not handled above and absent from the table takes no text value.
  return mismatch(error, "the property's type takes no value here");
}

std::string hresultText(HRESULT hr) {
  switch (hr) {
    case WBEM_E_NOT_FOUND: return "not found";
    case WBEM_E_ALREADY_EXISTS: return "it exists already";
    case WBEM_E_INVALID_CLASS: return "no such class";
    case WBEM_E_INVALID_NAMESPACE: return "no such namespace";
    case WBEM_E_INVALID_OBJECT_PATH: return "not an object path";
    case WBEM_E_ILLEGAL_NULL: return "a key has no value";
    case WBEM_E_TYPE_MISMATCH: return "a value does not fit its property";
    case WBEM_E_INVALID_PARAMETER: return "invalid request";
    default: break;
  }
  char text[32];
  // Codes without words are shown as "error 0x" followed by eight uppercase hexadecimal digits.
  std::snprintf(text, sizeof(text), "error 0x%08" PRIX32, static_cast<uint32_t>(hr));
  return text;
}

void answer(ControlReply* reply, HRESULT hr, std::string message) {
  reply->hresult = hr;
  // Only a failure with an empty message gets hresultText's wording; a success keeps its message,
  // even an empty one.
  reply->message = FAILED(hr) && message.empty() ? hresultText(hr) : std::move(message);
}

// Sets the request's pairs on `object`; `keys` selects the key properties
// (true) or the others (false), `all` both.
HRESULT applyPairs(const ControlRequest& request, Object* object, bool all, bool keys,
                   std::string* error) {
  for (const auto& [name, text] : request.pairs) {
    std::u16string uname = U16FromUtf8(name);
    // The property lookup comes before the key filter, so a pair naming no property fails even
    // when its kind would be skipped.
    int i = object->cls->FindProperty(uname);
    if (i < 0) {
      *error = "class " + Utf8FromU16(object->cls->name) + " has no property " + name;
      return WBEM_E_NOT_FOUND;
    }
    const Property& p = object->cls->properties[static_cast<size_t>(i)];
    // With `all` false, only keys (keys true) or only non-keys (keys false) are converted and set;
    // the rest are neither checked nor applied.
    if (!all && p.key != keys) continue;
    CimValue v;
    std::string why;
    if (HRESULT hr = ValueFromText(text, p, &v, &why); FAILED(hr)) {
      *error = name + ": " + why;
      return hr;
    }
    if (HRESULT hr = object->Set(uname, std::move(v)); FAILED(hr)) {
      *error = name + ": " + hresultText(hr);
      return hr;
    }
  }
  return S_OK;
}

// The relative path of the instance the request's key pairs name.
HRESULT pathFromKeys(Repository& repo, const ControlRequest& request, std::u16string_view ns,
                     std::u16string* path, std::string* error) {
  // A throwaway instance with its defaults gets only the key pairs; its relative path then names
  // the target.
  std::shared_ptr<Object> probe;
  if (HRESULT hr = repo.SpawnInstance(ns, U16FromUtf8(request.className), &probe); FAILED(hr)) return hr;
  if (HRESULT hr = applyPairs(request, probe.get(), false, true, error); FAILED(hr)) return hr;
  *path = probe->RelPath();
  // An empty relative path is reported as an unset key, WBEM_E_ILLEGAL_NULL.
  if (path->empty()) {
    *error = "every key of " + request.className + " needs a value";
    return WBEM_E_ILLEGAL_NULL;
  }
  return S_OK;
}

void list(Repository& repo, const ControlRequest& request, std::u16string_view ns, ControlReply* reply) {
  std::vector<ClassRef> classes;
  if (HRESULT hr = repo.Classes(ns, &classes); FAILED(hr)) return answer(reply, hr, "");
  const std::u16string only = U16FromUtf8(request.className);
  // An unknown class filter is an error here, instead of producing empty output.
  if (!only.empty()) {
    ClassRef cls;
    if (HRESULT hr = repo.GetClass(ns, only, &cls); FAILED(hr)) return answer(reply, hr, "");
  }
  std::string out;
  for (const ClassRef& cls : classes) {
    // With no filter, names beginning "__" are skipped. With a filter, the class and every class
    // that IsA it are listed.
    if (only.empty() ? cls->name.rfind(u"__", 0) == 0 : !cls->IsA(only)) continue;
    out += "class " + PrintableText(cls->name);
    if (cls->super != nullptr) out += " : " + PrintableText(cls->super->name);
    out += "\n";
    std::vector<ObjectRef> instances;
    // The enumeration is shallow because each subclass gets its own entry. Failing to enumerate
    // only drops that class's instances.
    if (FAILED(repo.EnumerateInstances(ns, cls->name, false, &instances))) continue;
    for (const ObjectRef& o : instances) {
      // Control characters escaped, so a key cannot split its line.
      out += "  " + PrintableText(o->RelPath()) + "\n";
      for (size_t i = 0; i < o->values.size() && i < o->cls->properties.size(); ++i) {
        // Null values are left out of the listing.
        if (o->values[i].null) continue;
        out += "    " + PrintableText(o->cls->properties[i].name) + " = " +
               FormatCimValue(o->values[i], o->cls->properties[i].type) + ";\n";
      }
    }
  }
  reply->hresult = S_OK;
  reply->output = std::move(out);
}

}  // namespace

HRESULT ValueFromText(std::string_view text, const Property& p, CimValue* out, std::string* error) {
  text = trim(text);
  // NULL in any case unsets the whole value, arrays included, before the type is looked at.
  if (EqualsNoCase(text, "NULL")) {
    *out = CimValue::Null();
    return S_OK;
  }
  // Array elements are converted with the element type; the array flag only selects the `{...}`
  // form.
  const CIMTYPE base = p.type & ~CIM_FLAG_ARRAY;
  if ((p.type & CIM_FLAG_ARRAY) == 0) {
    CimScalar v;
    if (HRESULT hr = scalarFromText(text, base, &v, error); FAILED(hr)) return hr;
    *out = CimValue::Scalar(std::move(v));
    return S_OK;
  }
  std::vector<std::string_view> parts;
  if (!splitArray(text, &parts)) return mismatch(error, "an array is written {a, b, ...}");
  std::vector<CimScalar> items;
  for (std::string_view part : parts) {
    CimScalar v;
    if (HRESULT hr = scalarFromText(part, base, &v, error); FAILED(hr)) return hr;
    items.push_back(std::move(v));
  }
  *out = CimValue::Array(std::move(items));
  return S_OK;
}

void RepositoryControl::Handle(const ControlRequest& request, ControlReply* reply) {
  Repository& repo = *repo_;
  const std::u16string ns = U16FromUtf8(request.nameSpace);
  const std::string what = std::string(ControlOpName(request.op));
  std::string error;
  HRESULT hr = S_OK;

  // Listing builds its own reply, so none of the error handling below applies to it.
  if (request.op == ControlOp::kList) return list(repo, request, ns, reply);

  // Create and modify go through MOF only when text is given; otherwise they build the instance
  // from pairs below.
  if (request.op == ControlOp::kLoadMof ||
      (!request.text.empty() &&
       (request.op == ControlOp::kCreateInstance || request.op == ControlOp::kModifyInstance))) {
    // create --mof makes only what is not there, modify --mof changes only
    // what is; load does either.
    const int32_t flags = request.op == ControlOp::kCreateInstance   ? WBEM_FLAG_CREATE_ONLY
                          : request.op == ControlOp::kModifyInstance ? WBEM_FLAG_UPDATE_ONLY
                                                                     : WBEM_FLAG_CREATE_OR_UPDATE;
    MofError mofError;
    // A source name is needed for the MOF error text and the success message.
    std::string source = request.source.empty() ? std::string("wmictl") : request.source;
    hr = LoadMofText(repo, request.text, source, ns, &mofError, flags);
    return answer(reply, hr, FAILED(hr) ? mofError.ToString() : "loaded " + source);
  }

  switch (request.op) {
    case ControlOp::kCreateInstance: {
      std::shared_ptr<Object> object;
      hr = repo.SpawnInstance(ns, U16FromUtf8(request.className), &object);
      // Creation sets keys and non-keys alike; CREATE_ONLY turns an existing instance into
      // WBEM_E_ALREADY_EXISTS.
      if (SUCCEEDED(hr)) hr = applyPairs(request, object.get(), true, false, &error);
      ObjectRef stored;
      if (SUCCEEDED(hr)) hr = repo.PutInstance(ns, *object, WBEM_FLAG_CREATE_ONLY, &stored);
      // On success, `error` carries the reply's message.
      if (SUCCEEDED(hr) && stored != nullptr) error = "created " + Utf8FromU16(stored->RelPath());
      break;
    }
    case ControlOp::kModifyInstance: {
      std::u16string path;
      ObjectRef existing;
      hr = pathFromKeys(repo, request, ns, &path, &error);
      if (SUCCEEDED(hr)) hr = repo.GetInstance(ns, path, &existing);
      if (SUCCEEDED(hr)) {
        // Stored objects are shared and immutable, so the change is made on a copy before it is
        // put back.
        auto changed = std::make_shared<Object>(*existing);
        // Only non-key pairs are applied; the keys already chose the instance, and UPDATE_ONLY
        // refuses one that has vanished since.
        hr = applyPairs(request, changed.get(), false, false, &error);
        if (SUCCEEDED(hr)) hr = repo.PutInstance(ns, *changed, WBEM_FLAG_UPDATE_ONLY);
      }
      if (SUCCEEDED(hr)) error = "modified " + Utf8FromU16(path);
      break;
    }
    case ControlOp::kDeleteInstance: {
      std::u16string path = U16FromUtf8(request.path);
      // An explicit path wins; key pairs are used only when no path is given.
      if (path.empty()) hr = pathFromKeys(repo, request, ns, &path, &error);
      if (SUCCEEDED(hr)) hr = repo.DeleteInstance(ns, path);
      if (SUCCEEDED(hr)) error = "deleted " + Utf8FromU16(path);
      break;
    }
    case ControlOp::kRaiseEvent: {
      ClassRef cls;
      hr = repo.GetClass(ns, U16FromUtf8(request.className), &cls);
      // Only classes derived from __ExtrinsicEvent can be raised; any other class gets
      // WBEM_E_INVALID_CLASS.
      if (SUCCEEDED(hr) && !cls->IsA(kExtrinsicEvent)) {
        hr = WBEM_E_INVALID_CLASS;
        error = request.className + " is not derived from __ExtrinsicEvent";
      }
      std::shared_ptr<Object> event;
      // The stored spelling of the class name is used, so the reply names the class as it was
      // defined.
      if (SUCCEEDED(hr)) hr = repo.SpawnInstance(ns, cls->name, &event);
      if (SUCCEEDED(hr)) hr = applyPairs(request, event.get(), true, false, &error);
      // The creation time is set after the pairs, so it replaces any value a pair gave; a failure
      // of this Set is ignored.
      if (SUCCEEDED(hr)) (void)event->Set(kTimeCreated, CimValue::Scalar(EventTimeNow()));
      if (SUCCEEDED(hr)) hr = repo.RaiseExtrinsicEvent(ns, event);
      if (SUCCEEDED(hr)) error = "raised " + Utf8FromU16(cls->name);
      break;
    }
    default:
      hr = WBEM_E_INVALID_PARAMETER;
      break;
  }
  // Failure messages are prefixed with the operation's name; success messages go out unchanged.
  answer(reply, hr, FAILED(hr) && !error.empty() ? what + ": " + error : error);
}

}  // namespace platform::wmi
