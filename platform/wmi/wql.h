// WQL, the query language of the stand-in: the data queries
//   SELECT * FROM Class [WHERE condition]
//   ASSOCIATORS OF {path} [WHERE ResultClass = Class [AssocClass = Class]]
// and the event queries
//   SELECT * FROM EventClass [WITHIN seconds] [WHERE condition]
//
// Conditions: operands are property names (a dotted name reads a property
// of an embedded object, "TargetInstance.Name"), string literals ("..." or
// '...', with \" \' and \\ escapes), numbers, TRUE, FALSE and NULL;
// operators =, <>, !=, <, >, <=, >=, ISA, IS [NOT] NULL, AND, OR, NOT and
// parentheses. Keywords compare without case; a literal may be followed
// directly by a keyword ("A"or). Strings compare without case; a
// reference property compares by its normalised path. `x ISA "C"` holds
// when x is an embedded object (or __THIS, the object itself) whose class
// is C or derives from it.
//
// No state; thread-safe. A parsed query is immutable and may be shared.
#ifndef PLATFORM_WMI_WQL_H_
#define PLATFORM_WMI_WQL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/wmi/object_model.h"

namespace platform::wmi {

struct WqlExpr;

enum class WqlKind { kSelect, kAssociators };

struct WqlQuery {
  WqlKind kind = WqlKind::kSelect;
  std::u16string className;         // SELECT: the FROM class
  std::optional<double> within;     // WITHIN seconds, when given
  std::shared_ptr<const WqlExpr> where;  // null when there is no WHERE
  // ASSOCIATORS OF
  std::u16string objectPath;        // the text between the braces
  std::u16string resultClass;       // empty when not given
  std::u16string assocClass;        // empty when not given
};

// WBEM_E_INVALID_QUERY for text that does not parse; *out is then empty.
[[nodiscard]] HRESULT ParseWql(std::u16string_view text, WqlQuery* out);

// The property names the WHERE condition reads (dotted names whole), so a
// caller can check them against the FROM class.
[[nodiscard]] std::vector<std::u16string> WqlPropertyNames(const WqlQuery& query);

// Whether `object` satisfies the WHERE condition of `query` (true without
// one). Reference values are compared as normalised paths, so
// "\\host\root\x:A.Name=\"1\"" equals "A.Name = \"1\"" in the same namespace.
[[nodiscard]] bool WqlMatches(const WqlQuery& query, const Object& object);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_WQL_H_
