// The MIF texts the mapper hands to the service provider to install a
// mapped component: the component text (its ComponentID group and, when
// needed, a group carrying the component identifier) and the wrapper that
// makes a component text around one group definition. The group
// definitions themselves come from CBrenthal::BuildGroupMif or a mapping
// DLL. Fixed pieces are texts of the string table, by number.
//
// Literals. Every text that comes from WMI is written through
// AppendMifLiteral, so the compiler stores it byte for byte: `\` and `"`
// are escaped, the controls the lexer names (\a \b \t \n \v \f \r) by name,
// any other control as a three-digit octal escape, which is closed by `""`
// before a digit (the lexer would read a fourth); a text longer than one
// literal may hold is split into adjacent literals, which the compiler
// joins. String(n) lengths count the original text.
//
// Encoding. A language containing "unicode" (any case) gives a text that
// begins with U+FEFF and goes over as UCS-2; any other goes over as
// ISO-8859-1, '?' for what it cannot hold.
//
// Thread-safety: the functions keep no state; the text source is as
// thread-safe as the string table behind it.
#ifndef MAPPER_DMI_MIF_TEXT_H_
#define MAPPER_DMI_MIF_TEXT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mapper/core/mapping_records.h"

// Text `id` of the string table, empty when it cannot be had.
using MifTextSource = std::function<std::u16string(uint32_t id)>;

// The most a literal of the generated text holds: bytes of ISO-8859-1 text,
// characters of UCS-2 text (the compiler keeps 507 and 253).
inline constexpr uint32_t kMifLiteralBytes = 500;
inline constexpr uint32_t kMifLiteralUcs2Chars = 250;

// The byte-order mark that starts a UCS-2 text.
inline constexpr char16_t kMifByteOrderMark = 0xFEFF;

// Whether `language` names the UCS-2 form.
[[nodiscard]] bool IsUnicodeLanguage(const CDmiStringValue& language);

// Appends `text` as the inside of a literal (the caller writes the quotes
// around it), escaped and split as the header says.
void AppendMifLiteral(std::u16string* out, std::u16string_view text, bool unicode);

// The n of "String (n)" for a text of `chars` characters: 2c + 2 in UCS-2,
// c + 1 otherwise.
[[nodiscard]] uint32_t MifStringLength(uint32_t chars, bool unicode);

// The component text of `definition`; `identifier` is the component
// identifier (the DmiComponentIdentifier of the view). It is the name when
// the definition's Name is empty, else the pragma when the definition has
// none, else it gets a group of its own.
[[nodiscard]] std::u16string BuildComponentMif(const MifTextSource& texts,
                                               const CompDefinition& definition,
                                               std::u16string_view identifier);

// The text that adds `groupText` to the component: language, component
// name, path block, the group, "End Component".
[[nodiscard]] std::u16string BuildGroupInstallMif(const MifTextSource& texts,
                                                  const CompDefinition& definition,
                                                  std::u16string_view identifier,
                                                  std::u16string_view groupText);

// The definition of one mapped group, made from its GroupInfo and the
// AttributeInfo of each of its attributes in list order (null where an
// attribute has none), as CBrenthal::BuildGroupMif writes it. False (and
// *out unspecified) when an attribute has no AttributeInfo or a type
// without a MIF form.
[[nodiscard]] bool BuildGroupDefinition(const MifTextSource& texts, const GroupInfo& group,
                                        const std::vector<const AttributeInfo*>& attributes,
                                        bool unicode, std::u16string* out);

#endif  // MAPPER_DMI_MIF_TEXT_H_
