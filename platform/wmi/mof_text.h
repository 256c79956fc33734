// Text forms of the object model for people: CIM type names, values as
// MOF literals, and the stable listing of a whole repository that
// `wmi-dump` prints (docs/wmi.md describes it).
//
// No state; thread-safe (DumpRepository reads through the repository's
// own locks).
#ifndef PLATFORM_WMI_MOF_TEXT_H_
#define PLATFORM_WMI_MOF_TEXT_H_

#include <string>

#include "platform/wmi/object_model.h"
#include "platform/wmi/repository.h"

namespace platform::wmi {

// "uint32", "string[]", "Test_Element ref", "object", "Test_Setting"
// (an embedded object of that class).
[[nodiscard]] std::string CimTypeName(CIMTYPE type, std::u16string_view refClass);

// A value as MOF writes it: NULL, numbers, TRUE / FALSE, "text" (with \",
// \\ and \xHHHH for control characters, C0 and C1), 'c', {a, b} for arrays and
// `instance of Class { Name = value; }` for embedded objects (only the
// properties that are set). UTF-8.
[[nodiscard]] std::string FormatCimValue(const CimValue& value, CIMTYPE type);

// `text` as UTF-8 for a listing or a message, with every control
// character (U+0000 to U+001F, U+007F to U+009F) written \xHHHH, so that
// a name, path or value never breaks or colours the line it is on.
[[nodiscard]] std::string PrintableText(std::u16string_view text);

// The listing, format version 1: every namespace in name order, each with
// its classes in definition order and their instances.
[[nodiscard]] std::string DumpRepository(const Repository& repo);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_MOF_TEXT_H_
