// What the MOF parser makes of one file and the repository applies as a
// whole: namespaces, class declarations and instance declarations in the
// order the file gives them, with the line of each for error reports.
//
// Internal to platform/wmi. Plain data; thread-safety as any value.
#ifndef PLATFORM_WMI_MOF_BATCH_H_
#define PLATFORM_WMI_MOF_BATCH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/hresult.h"
#include "platform/wmi/object_model.h"

namespace platform::wmi {

struct MofInstanceDecl;

// The namespace a declaration goes to: shared by every declaration after
// the same pragma, so that a file's declarations cost what they say.
using MofNamespace = std::shared_ptr<const std::u16string>;

// A value as written, before the property's type gives it its meaning.
struct MofValue {
  enum class Kind { kNull, kInteger, kReal, kString, kChar, kBool, kAlias, kInstance, kArray };
  Kind kind = Kind::kNull;
  bool negative = false;   // kInteger: a leading "-"
  uint64_t magnitude = 0;  // kInteger: the absolute value
  double real = 0;         // kReal
  bool boolean = false;    // kBool
  std::u16string text;     // kString, kChar (one unit), kAlias (without "$")
  std::shared_ptr<MofInstanceDecl> instance;  // kInstance
  std::vector<MofValue> items;                // kArray
  uint32_t line = 0;
};

struct MofQualifierDecl {
  std::u16string name;
  MofValue value;          // kNull when none was given (a boolean true)
  bool hasValue = false;
  int32_t flavor = 0;      // WBEM_FLAVOR_* set by the flavour list
  bool toSubclass = false; // ToSubclass given
  bool restricted = false; // Restricted given
  uint32_t line = 0;
};

struct MofPropertyDecl {
  std::u16string name;
  CIMTYPE type = CIM_STRING;   // with CIM_FLAG_ARRAY for "name[]"
  std::u16string refClass;     // "C ref" target, or the class of an embedded object
  std::vector<MofQualifierDecl> qualifiers;
  bool hasDefault = false;
  MofValue defaultValue;
  uint32_t line = 0;
};

struct MofClassDecl {
  MofNamespace ns;
  std::u16string name;
  std::u16string superclass;   // empty for a root class
  std::vector<MofQualifierDecl> qualifiers;
  std::vector<MofPropertyDecl> properties;
  uint32_t line = 0;
};

struct MofInstanceDecl {
  MofNamespace ns;
  std::u16string className;
  std::u16string alias;        // without "$"; empty when none
  std::vector<std::pair<std::u16string, MofValue>> values;
  std::vector<uint32_t> valueLines;
  uint32_t line = 0;
};

struct MofDecl {
  enum class Kind { kNamespace, kClass, kInstance };
  Kind kind = Kind::kNamespace;
  MofNamespace ns;  // kNamespace: the namespace to create
  std::shared_ptr<MofClassDecl> cls;
  std::shared_ptr<MofInstanceDecl> instance;
  uint32_t line = 0;
};

// Reads a text's declarations one at a time, so that a load can apply
// each and drop it before the next is read: the load then holds its text
// and what it stores, never a parse of the whole file. Same text rules and
// errors as ParseMof. `text` must outlive the reader. One thread at a time.
class MofReader {
 public:
  MofReader(std::string_view text, std::u16string_view ns);
  ~MofReader();
  MofReader(const MofReader&) = delete;
  MofReader& operator=(const MofReader&) = delete;
  // S_OK with the next declaration in *decl, S_FALSE at the end, or
  // WBEM_E_INVALID_SYNTAX with *message and *line (and so on after it).
  [[nodiscard]] HRESULT Next(MofDecl* decl, std::string* message, uint32_t* line);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct MofBatch {
  std::vector<MofDecl> decls;
  // When set, the declarations after `decls` come from it, each read as
  // the one before it has been applied.
  std::shared_ptr<MofReader> reader;
};

// Parses `text` (UTF-8, BOM allowed, or UTF-16 with its BOM) starting in
// namespace `ns`. On failure: WBEM_E_INVALID_SYNTAX, *message and *line
// say why and where, *out is empty. Text that is not well-formed UTF-8 or
// UTF-16, or holds a NUL character, fails with the line where that is.
// Time and memory are proportional to the text.
[[nodiscard]] HRESULT ParseMof(std::string_view text, std::u16string_view ns, MofBatch* out,
                               std::string* message, uint32_t* line);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_MOF_BATCH_H_
