// Type names, MOF literals and the repository listing.
#include "platform/wmi/mof_text.h"

#include <cstdio>

#include "platform/os/text.h"

namespace platform::wmi {

namespace {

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

std::string Quote(std::u16string_view s, char quote) {
  std::string out(1, quote);
  for (char16_t c : s) {
    if (c == quote || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += Utf8FromU16(std::u16string_view(&c, 1));
    }
  }
  out += quote;
  return out;
}

std::string FormatObject(const Object& o) {
  std::string out = "instance of " + Utf8FromU16(o.cls->name) + " {";
  for (size_t i = 0; i < o.cls->properties.size(); ++i) {
    if (o.values[i].null) continue;
    const Property& p = o.cls->properties[i];
    out += " " + Utf8FromU16(p.name) + " = " + FormatCimValue(o.values[i], p.type) + ";";
  }
  return out + " }";
}

std::string FormatScalar(const CimScalar& s, CIMTYPE base) {
  char buf[40];
  if (const int64_t* i = std::get_if<int64_t>(&s)) {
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
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    std::string text = buf;
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
  }
  if (const bool* b = std::get_if<bool>(&s)) return *b ? "TRUE" : "FALSE";
  if (const std::u16string* t = std::get_if<std::u16string>(&s)) return Quote(*t, '"');
  const ObjectRef& o = std::get<ObjectRef>(s);
  return o ? FormatObject(*o) : "NULL";
}

std::string FormatQualifiers(const std::vector<Qualifier>& list, const std::string& indent) {
  std::string out;
  for (const Qualifier& q : list) {
    out += indent + "qualifier " + Utf8FromU16(q.name) + " = " + FormatCimValue(q.value, q.type);
    if ((q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS) != 0) out += " tosubclass";
    if ((q.flavor & WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE) != 0) out += " toinstance";
    if ((q.flavor & WBEM_FLAVOR_NOT_OVERRIDABLE) != 0) out += " disableoverride";
    if ((q.flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED) != 0) out += " inherited";
    out += "\n";
  }
  return out;
}

}  // namespace

std::string CimTypeName(CIMTYPE type, std::u16string_view refClass) {
  CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  std::string name = "?";
  for (const TypeText& t : kTypeNames) {
    if (t.type == base) name = t.name;
  }
  if (base == CIM_REFERENCE) name = (refClass.empty() ? std::string("object") : Utf8FromU16(refClass)) + " ref";
  if (base == CIM_OBJECT && !refClass.empty()) name = Utf8FromU16(refClass);
  if ((type & CIM_FLAG_ARRAY) != 0) name += "[]";
  return name;
}

std::string FormatCimValue(const CimValue& value, CIMTYPE type) {
  if (value.null) return "NULL";
  CIMTYPE base = type & ~CIM_FLAG_ARRAY;
  if (!value.array) return value.items.empty() ? "NULL" : FormatScalar(value.items[0], base);
  std::string out = "{";
  for (size_t i = 0; i < value.items.size(); ++i) {
    if (i > 0) out += ", ";
    out += FormatScalar(value.items[i], base);
  }
  return out + "}";
}

std::string DumpRepository(const Repository& repo) {
  std::string out = "wmi-dump 1\n";
  for (const std::u16string& ns : repo.Namespaces()) {
    out += "namespace " + Utf8FromU16(ns) + "\n";
    std::vector<ClassRef> classes;
    if (FAILED(repo.Classes(ns, &classes))) continue;
    for (const ClassRef& cls : classes) {
      out += "  class " + Utf8FromU16(cls->name);
      if (cls->super) out += " : " + Utf8FromU16(cls->super->name);
      out += "\n";
      out += FormatQualifiers(cls->qualifiers, "    ");
      for (const Property& p : cls->properties) {
        out += "    property " + Utf8FromU16(p.name) + " " + CimTypeName(p.type, p.refClass);
        if (p.key) out += " key";
        if (p.origin != cls->name) out += " from " + Utf8FromU16(p.origin);
        if (!p.defaultValue.null) out += " = " + FormatCimValue(p.defaultValue, p.type);
        out += "\n";
        out += FormatQualifiers(p.qualifiers, "      ");
      }
    }
    for (const ClassRef& cls : classes) {
      std::vector<ObjectRef> instances;
      if (FAILED(repo.EnumerateInstances(ns, cls->name, false, &instances))) continue;
      for (const ObjectRef& o : instances) {
        out += "  instance " + Utf8FromU16(o->RelPath()) + "\n";
        for (size_t i = 0; i < cls->properties.size(); ++i) {
          if (o->values[i].null) continue;
          out += "    " + Utf8FromU16(cls->properties[i].name) + " = " +
                 FormatCimValue(o->values[i], cls->properties[i].type) + "\n";
        }
      }
    }
  }
  return out + "end\n";
}

}  // namespace platform::wmi
