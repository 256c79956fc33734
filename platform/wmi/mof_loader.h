// The MOF loader: reads Managed Object Format text into a repository.
//
// The language covered: `#pragma namespace("\\\\.\\root\\x")` (the
// namespace is created when missing; a relative name is under the
// current one), class declarations with a superclass, qualifiers (with
// values of sint32, real64, string, boolean and arrays of them, and the
// flavours ToSubclass, Restricted, ToInstance, DisableOverride,
// EnableOverride, Amended) on classes and properties, properties of every
// CIM type (sint8 to uint64, real32, real64, boolean, string, char16,
// datetime, `Class ref`, `object` and embedded classes as the type) with
// arrays and default values, `instance of Class { ... };` with values,
// references given as path strings or `$alias`, embedded `instance of`
// values, arrays `{a, b}`, `// ` and `/* */` comments. Text is UTF-8 (a
// byte-order mark is skipped) or UTF-16 with its byte-order mark; text
// that is not well-formed, or holds a NUL character, is
// WBEM_E_INVALID_SYNTAX at its line. Values nest at most 32 levels deep,
// counted once for the whole file (each instance and each array value,
// also inside qualifier lists). A namespace name has at most 256
// characters. Messages escape control characters.
//
// A load takes time and memory proportional to its text: it is read one
// declaration at a time and staged apart from the repository's state,
// which readers go on using until the changes are merged (docs/wmi.md).
//
// A file is applied whole or not at all: on an error nothing of it is
// stored, and *error holds the file, the line and what is wrong.
// Instances a file creates or changes are told to the repository's
// observers like any other write.
//
// Thread-safety: as the repository's writes.
#ifndef PLATFORM_WMI_MOF_LOADER_H_
#define PLATFORM_WMI_MOF_LOADER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

struct MofError {
  std::string file;     // the source name given, or the file's path
  uint32_t line = 0;    // 1-based; 0 when the file could not be read
  std::string message;

  // "file:line: message"
  [[nodiscard]] std::string ToString() const;
};

// Loads `text` into `repo`, starting in namespace `ns` ("root\cimv2" when
// empty). WBEM_E_INVALID_SYNTAX for a parse error, WBEM_E_INVALID_CLASS,
// WBEM_E_INVALID_SUPERCLASS, WBEM_E_TYPE_MISMATCH, WBEM_E_ALREADY_EXISTS
// (a class declared twice in one file) and the like for what the text
// asks that cannot be done; *error (may be null) says where.
// `flags` applies to each class and instance the text declares as it does
// to PutInstance: WBEM_FLAG_CREATE_OR_UPDATE (what a MOF file does),
// WBEM_FLAG_CREATE_ONLY (WBEM_E_ALREADY_EXISTS for one that exists) or
// WBEM_FLAG_UPDATE_ONLY (WBEM_E_NOT_FOUND for one that does not); anything
// else is WBEM_E_INVALID_PARAMETER.
[[nodiscard]] HRESULT LoadMofText(Repository& repo, std::string_view text,
                                  std::string_view sourceName, std::u16string_view ns,
                                  MofError* error, int32_t flags = WBEM_FLAG_CREATE_OR_UPDATE);
// Reads a file and loads it as LoadMofText does (WBEM_E_NOT_FOUND when it
// cannot be read).
[[nodiscard]] HRESULT LoadMofFile(Repository& repo, const std::string& path,
                                  std::u16string_view ns, MofError* error);
// Every "*.mof" (without case) of `dir`, in name order; a file that fails
// is reported in *errors and the others still load. A missing folder
// loads nothing and is S_OK. Returns S_OK when every file loaded, else
// the first file's failure.
[[nodiscard]] HRESULT LoadMofFolder(Repository& repo, const std::string& dir,
                                    std::vector<MofError>* errors);

// The folder the process's repository loads at start: DMI_WMI_DIR, else
// "/etc/opt/dmi/wmi".
[[nodiscard]] std::string MofFolderFromEnvironment();

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_MOF_LOADER_H_
