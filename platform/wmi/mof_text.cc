// Type names, MOF literals and the repository listing.
#include "platform/wmi/mof_text.h"

#include <cstdio>

#include "platform/os/text.h"

namespace platform::wmi {

namespace {

// Pairs each CIM type with the keyword that CimTypeName prints for it.
struct TypeText {
  CIMTYPE type;
  const char* name;
};
constexpr TypeText kTypeNames[] = {
    {CIM_SINT8, "sint8"},     {CIM_UINT8, "uint8"},       {CIM_SINT16, "sint16"},     {CIM_UINT16, "uint16"},
    {CIM_SINT32, "sint32"},   {CIM_UINT32, "uint32"},     {CIM_SINT64, "sint64"},     {CIM_UINT64, "uint64"},
    {CIM_REAL32, "real32"},   {CIM_REAL64, "real64"},     {CIM_BOOLEAN, "boolean"},   {CIM_STRING, "string"},
    {CIM_DATETIME, "datetime"}, {CIM_CHAR16, "char16"},   {CIM_OBJECT, "object"},     {CIM_REFERENCE, "ref"},
};

bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Writes one unit as \x and four hex digits, so a tab becomes "\x0009".
void AppendEscape(char16_t c, std::string* out) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%04X", static_cast<unsigned>(c));
  *out += buf;
}

// Appends `s` as UTF-8, control characters escaped (and, when `quote` is
// not 0, the quote and "\" escaped with "\").
void AppendPrintable(std::u16string_view s, char quote, std::string* out) {
  // Plain units are copied in runs, and each run is converted once before an escape. For example,
  // with quote '"', the text a"b is written as a\"b.
  size_t run = 0;  // start of the units not yet written
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    bool control = IsControl(c);
    if (!control && !(quote != 0 && (c == quote || c == u'\\'))) continue;
    *out += Utf8FromU16(s.substr(run, i - run));
    if (control) {
      AppendEscape(c, out);
    } else {
      *out += '\\';
      *out += static_cast<char>(c);
    }
    run = i + 1;
  }
  *out += Utf8FromU16(s.substr(run));
}

// Wraps the text in the quote character, escaping the quote, backslashes and control characters
// inside it.
std::string Quote(std::u16string_view s, char quote) {
  std::string out(1, quote);
  AppendPrintable(s, quote, &out);
  out += quote;
  return out;
}

// Writes a name with its control characters escaped, without quotes.
std::string Name(std::u16string_view s) { return PrintableText(s); }

// Lists the non-null values in the class's property order, as one MOF-like line for embedded
// objects.
std::string FormatObject(const Object& o) {
  std::string out = "instance of " + Name(o.cls->name) + " {";
  for (size_t i = 0; i < o.cls->properties.size(); ++i) {
    if (o.values[i].null) continue;
    const Property& p = o.cls->properties[i];
    out += " " + Name(p.name) + " = " + FormatCimValue(o.values[i], p.type) + ";";
  }
  return out + " }";
}

std::string FormatScalar(const CimScalar& s, CIMTYPE base) {
  char buf[40];
  if (const int64_t* i = std::get_if<int64_t>(&s)) {
    // A char16 prints as a quoted character only from 0x20 to below 0xD800. A value such as 10 (a
    // newline) or a surrogate is printed as its number.
    if (base == CIM_CHAR16 && *i >= 0x20 && *i < 0xD800) {
      char16_t c = static_cast<char16_t>(*i);
      return Quote(std::u16string_view(&c, 1), '\'');
    }
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(*i));
    return buf;
  }
  if (const uint64_t* u = std::get_if<uint64_t>(&s)) {
    std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(*u));
    return buf;
  }
  if (const double* d = std::get_if<double>(&s)) {
    // %.17g prints enough digits to give the same double back when read.
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    std::string text = buf;
    // The suffix marks a whole double as real, so 3 prints as "3.0". Text containing a dot, an
    // exponent or an 'n' (as in "nan" and "inf") is left as it is.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
  }
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "TRUE" : "FALSE";
  if (const std::u16string* t = std::get_if<std::u16string>(&s)) return Quote(*t, '"');
  const ObjectRef& o = std::get<ObjectRef>(s);
  // An empty object reference prints as NULL.
  return o ? FormatObject(*o) : "NULL";
}

// Writes one line per qualifier, with its value and a word for each flavour bit set.
std::string FormatQualifiers(const std::vector<Qualifier>& list, const std::string& indent) {
  std::string out;
  for (const Qualifier& q : list) {
    out += indent + "qualifier " + Name(q.name) + " = " + FormatCimValue(q.value, q.type);
    if ((q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) != 0) out += " tosubclass";
    if ((q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE) != 0) out += " toinstance";
    if ((q.flavor & WBEM_FLAVOR_NOT_OVERRIDABLE) != 0) out += " disableoverride";
    if ((q.flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED) != 0) out += " inherited";
    out += "\n";
  }
  return out;
}

}  // namespace

std::string PrintableText(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPrintable(text, 0, &out);
  return out;
}

// Maps a type back to its MOF keyword, and to "?" when it is not in the table. A reference prints
// with its class, or as "object ref" when it has none. An embedded object prints as its class
// name, and arrays gain "[]".
std::string CimTypeName(CIMTYPE type, std::u16string_view refClass) {
  CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  std::string name = "?";
  for (const TypeText& t : kTypeNames) {
    if (t.type == base) name = t.name;
  }
  if (base == CIM_REFERENCE) name = (refClass.empty() ? std::string("object") : PrintableText(refClass)) + " ref";
  if (base == CIM_OBJECT && !refClass.empty()) name = PrintableText(refClass);
  if ((type & CIM_FLAG_ARRAY) != 0) name += "[]";
  return name;
}

std::string FormatCimValue(const CimValue& value, CIMTYPE type) {
  if (value.null) return "NULL";
  CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  // A non-array value with no items prints as NULL.
  if (!value.array) return value.items.empty() ? "NULL" : FormatScalar(value.items[0], base);
  std::string out = "{";
  for (size_t i = 0; i < value.items.size(); ++i) {
    if (i > 0) out += ", ";
    out += FormatScalar(value.items[i], base);
  }
  return out + "}";
}

// Prints each namespace, its classes with properties and qualifiers, then the instances of each
// class, and closes with "end".
std::string DumpRepository(const Repository& repo) {
  std::string out = "wmi-dump 1\n";
  for (const std::u16string& ns : repo.Namespaces()) {
    out += "namespace " + Name(ns) + "\n";
    std::vector<ClassRef> classes;
    // A namespace whose classes cannot be listed keeps its heading line and nothing under it.
    if (FAILED(repo.Classes(ns, &classes))) continue;
    for (const ClassRef& cls : classes) {
      out += "  class " + Name(cls->name);
      if (cls->super) out += " : " + Name(cls->super->name);
      out += "\n";
      out += FormatQualifiers(cls->qualifiers, "    ");
      for (const Property& p : cls->properties) {
        out += "    property " + Name(p.name) + " " + CimTypeName(p.type, p.refClass);
        if (p.key) out += " key";
        // An inherited property names the class that declared it.
        if (p.origin != cls->name) out += " from " + Name(p.origin);
        if (!p.defaultValue.null) out += " = " + FormatCimValue(p.defaultValue, p.type);
        out += "\n";
        out += FormatQualifiers(p.qualifiers, "      ");
      }
    }
    for (const ClassRef& cls : classes) {
      std::vector<ObjectRef> instances;
      if (FAILED(repo.EnumerateInstances(ns, cls->name, false, &instances))) continue;
      for (const ObjectRef& o : instances) {
        // Each instance is headed by its relative path. Its non-null values follow in the class's
        // property order.
        out += "  instance " + Name(o->RelPath()) + "\n";
        for (size_t i = 0; i < cls->properties.size(); ++i) {
          if (o->values[i].null) continue;
          out += "    " + Name(cls->properties[i].name) + " = " +
                 FormatCimValue(o->values[i], cls->properties[i].type) + "\n";
        }
      }
    }
  }
  return out + "end\n";
}

}  // namespace platform::wmi
