// Reading the confirms of the DMI 1.x commands the local API sends: one
// entry of a list, the language list, the version, a get's value, a piece
// of a row, an install's messages. Every offset and count is checked
// against the confirm's size before it is read (ConfirmReader): an entry
// that does not lie inside reads as nullopt (or false), never past the
// confirm. The fuzz target fuzz/local_api_confirm runs each on any bytes.
//
// Thread-safety: no state.
#ifndef CLIENTS_LOCAL_CONFIRM_DECODERS_H_
#define CLIENTS_LOCAL_CONFIRM_DECODERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clients/local/command_block.h"

namespace lunmark {

// True when a language string's third part is "unicode" (any case).
[[nodiscard]] bool IsUnicodeLanguage(const std::string& language);

// The optional text at the offset held at `slot`: absent when the offset
// is 0; false when the slot or the text lies outside.
[[nodiscard]] bool OptionalText(const ConfirmReader& rd, uint64_t slot,
                                std::optional<std::string>* out);

// Entry `index` of a 0x540/0x541 answer.
struct ComponentEntry {
  uint32_t id = 0;
  std::string name;
  bool exact = true;  // the default-language status was 0
  bool wide = false;  // texts of a "unicode" language variant
  std::optional<std::string> description, pragma;
};
[[nodiscard]] std::optional<ComponentEntry> DecodeComponentEntry(const ConfirmReader& rd,
                                                                 uint32_t index);

// Entry `index` of a 0x542/0x543 answer.
struct GroupEntry {
  uint32_t id = 0;
  std::string name;
  std::optional<std::string> className, description, pragma;
  std::vector<uint32_t> keys;
  bool wide = false;
};
[[nodiscard]] std::optional<GroupEntry> DecodeGroupEntry(const ConfirmReader& rd, uint32_t index);

// Entry `index` of a 0x544/0x545 answer.
struct EnumEntry {
  int32_t value = 0;
  std::string name;
};
struct AttributeEntry {
  uint32_t id = 0;
  std::string name;
  uint32_t access = 0, type = 0, maxSize = 0;
  std::optional<std::string> description, pragma;
  std::vector<EnumEntry> items;
  bool wide = false;
};
[[nodiscard]] std::optional<AttributeEntry> DecodeAttributeEntry(const ConfirmReader& rd,
                                                                 uint32_t index);

// Entry `index` of a 0x204 to 0x206 answer: the group and its class.
struct ClassEntry {
  uint32_t group = 0;
  std::optional<std::string> className;
};
[[nodiscard]] std::optional<ClassEntry> DecodeClassEntry(const ConfirmReader& rd, uint32_t index);

// A 0x509 answer: {count, offsets, counted strings}.
[[nodiscard]] std::optional<std::vector<std::string>> DecodeLanguages(const ConfirmReader& rd);

// A 0x50C answer: the level text and the description.
[[nodiscard]] bool DecodeVersion(const ConfirmReader& rd, std::string* specLevel,
                                 std::string* description);

// The value of the first entry of a 0x300 answer.
[[nodiscard]] std::optional<WireValue> DecodeGetEntry(const ConfirmReader& rd);

// The type and access of the first entry of a 0x208 answer.
[[nodiscard]] bool DecodeAttributeType(const ConfirmReader& rd, uint32_t* type, uint32_t* access);

// A piece of a row answer (0x304 to 0x306): the keys (with `keys`), the
// values with a value and the attributes without one, appended.
struct RowAnswer {
  std::vector<WireKey> keys;
  std::vector<WireKey> values;         // with a value
  std::vector<uint32_t> withoutValue;  // write-only or unsupported
};
[[nodiscard]] bool DecodeRowPiece(const ConfirmReader& rd, bool keys, RowAnswer* out,
                                  uint32_t* values);

// The compiler's messages at `at` of an install answer, as far as they lie
// inside (trailing line ends and terminators taken off).
[[nodiscard]] std::vector<std::string> DecodeInstallMessages(const ConfirmReader& rd, uint32_t at);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_CONFIRM_DECODERS_H_
