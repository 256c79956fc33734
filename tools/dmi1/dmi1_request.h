// The dmi1 tool's pure part: parsing its command line into DMI 1.x command
// blocks, and printing the confirms the service layer answers with. No I/O;
// the program (dmi1_main.cc) sends the blocks through Brevik.
//
// Values on the command line are TYPE:TEXT with TYPE one of integer,
// counter, gauge, counter64, integer64, string (display string),
// octetstring, date; keys and row values are ATTRIBUTE=TYPE:TEXT. Every
// offset and length of a confirm is checked against the confirm's size
// before it is read: a damaged answer prints "<bad confirm>".
//
// Thread-safety: no state.
#ifndef TOOLS_DMI1_DMI1_REQUEST_H_
#define TOOLS_DMI1_DMI1_REQUEST_H_

#include <cstdint>
#include <string>
#include <vector>

// A value as a command carries it: fixed-size, or a counted string.
struct Dmi1Value {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};
struct Dmi1Key {
  uint32_t attribute = 0;
  Dmi1Value value;
};

// False with *error set when the text does not parse.
[[nodiscard]] bool Dmi1ParseValue(const std::string &arg, Dmi1Value *out, std::string *error);
[[nodiscard]] bool Dmi1ParseKey(const std::string &arg, Dmi1Key *out, std::string *error);
[[nodiscard]] bool Dmi1ParseId(const std::string &arg, uint32_t *out);
// Values and lines print through tools/dmi_printer/dmi_printer.h.
// A set sends a value only of the attribute's own type: false with *error
// naming both types otherwise.
[[nodiscard]] bool Dmi1CheckSetType(uint32_t attributeType, const Dmi1Value &value,
                                    std::string *error);
// The data type in the confirm of an exact attribute list (0x208) of
// `attribute`; false when the confirm holds no entry of it.
[[nodiscard]] bool Dmi1AttributeType(const uint8_t *confirm, uint32_t size, uint32_t count,
                                     uint32_t attribute, uint32_t *type);

// A command block: the fixed fields, the request fields up to +96, then
// appended data. Bytes() sets the length (+8) and the confirm length
// (+28).
class Dmi1Block {
 public:
  Dmi1Block(uint32_t code, uint32_t handle);
  Dmi1Block &Put(uint32_t offset, uint32_t value);
  // Appends 4-aligned bytes; their offset.
  uint32_t Add(const std::vector<uint8_t> &data);
  // Grows the fixed part with zero bytes to at least `size` (for arrays
  // that lie inside the request fields).
  Dmi1Block &Reserve(uint32_t size);
  // Appends the values, then the list of 12-byte entries; the list's offset.
  uint32_t AddKeys(const std::vector<Dmi1Key> &keys);
  [[nodiscard]] std::vector<uint8_t> Bytes(uint32_t confirmLength) const;

 private:
  std::vector<uint8_t> b_;
};

// The blocks of the tool's commands (management handle `h`).
[[nodiscard]] Dmi1Block Dmi1ListComponents(uint32_t h, uint32_t code, uint32_t after,
                                           const std::string &classFilter,
                                           const std::vector<Dmi1Key> &keys);
[[nodiscard]] Dmi1Block Dmi1ListGroups(uint32_t h, uint32_t code, uint32_t component,
                                       uint32_t after);
[[nodiscard]] Dmi1Block Dmi1ListAttributes(uint32_t h, uint32_t code, uint32_t component,
                                           uint32_t group, uint32_t after);
[[nodiscard]] Dmi1Block Dmi1Get(uint32_t h, uint32_t component, uint32_t group, uint32_t attribute,
                                const std::vector<Dmi1Key> &keys);
[[nodiscard]] Dmi1Block Dmi1Set(uint32_t h, uint32_t component, uint32_t group, uint32_t attribute,
                                const Dmi1Value &value, const std::vector<Dmi1Key> &keys);
[[nodiscard]] Dmi1Block Dmi1Row(uint32_t h, uint32_t code, uint32_t component, uint32_t group,
                                const std::vector<Dmi1Key> &keys);
[[nodiscard]] Dmi1Block Dmi1RowChange(uint32_t h, uint32_t code, uint32_t component, uint32_t group,
                                      const std::vector<Dmi1Key> &keys,
                                      const std::vector<Dmi1Key> &values);

// The file types of an install: a path the service layer opens with the
// caller's own rights, or the MIF text carried in the block; 6 and 7 are
// the same for a group.
inline constexpr uint32_t kDmi1FileName = 2;
inline constexpr uint32_t kDmi1FileText = 3;
inline constexpr uint32_t kDmi1GroupFileName = 6;
inline constexpr uint32_t kDmi1GroupFileText = 7;
struct Dmi1File {
  uint32_t type = kDmi1FileName;
  std::string bytes;  // the path, or the MIF text
};
// An install (0x50A a component, the files after the first its languages;
// 0x502 languages of `component`; 0x504 a group, one file per language).
// Sent with management handle 0.
[[nodiscard]] Dmi1Block Dmi1Install(uint32_t code, uint32_t component,
                                    const std::vector<Dmi1File> &files);
// An uninstall: 0x50B the component, 0x503 its `language`, 0x505 its
// `group`. Sent with management handle 0.
[[nodiscard]] Dmi1Block Dmi1Uninstall(uint32_t code, uint32_t component, uint32_t group,
                                      const std::string &language);
// An install confirm: "component N" (0x50A) or "group N" (0x504) when the
// install succeeded, then the compiler's messages, each "mif: TEXT".
[[nodiscard]] std::string Dmi1FormatInstall(uint32_t code, bool succeeded, const uint8_t *confirm,
                                            uint32_t size, uint32_t count);
// An indication block of `size` bytes as lines: "indication TYPE-NAME at
// DATE", then what it carries (the component or group list entry, the
// language, the ids); every offset is checked against `size` and the
// block's own length first ("<bad indication>" otherwise).
[[nodiscard]] std::string Dmi1FormatIndication(const uint8_t *block, uint32_t size);

// The language list (0x509) of `component`, its first language only: the
// component's own, that of the texts its commands answer with.
[[nodiscard]] Dmi1Block Dmi1ListFirstLanguage(uint32_t h, uint32_t component);
// True when `language` ("en|US|unicode") has the "unicode" encoding, in
// any case.
[[nodiscard]] bool Dmi1IsUnicodeLanguage(std::string language);
// True when the first language of that list's confirm has the "unicode"
// encoding: the component was compiled from UCS-2 text and its texts are
// stored as UCS-2.
[[nodiscard]] bool Dmi1FirstLanguageIsUnicode(const uint8_t *confirm, uint32_t size,
                                              uint32_t count);
// Re-encodes the text (UTF-8, as given on the command line) of each
// display-string value of `values` as UCS-2 units (little-endian, no
// terminator), as a unicode component stores its texts: false with *error
// set for text that is not UTF-8, has a character past U+FFFF or grows past
// a string's bound.
[[nodiscard]] bool Dmi1WidenTexts(std::vector<Dmi1Key> *values, std::string *error);

// What a list confirm held: its lines, and the id of its last entry.
struct Dmi1Listing {
  std::string text;
  uint32_t lastId = 0;
  uint32_t entries = 0;
};
// The entries of a component, group or attribute list confirm.
[[nodiscard]] Dmi1Listing Dmi1FormatComponents(const uint8_t *confirm, uint32_t size,
                                               uint32_t count);
[[nodiscard]] Dmi1Listing Dmi1FormatGroups(const uint8_t *confirm, uint32_t size, uint32_t count);
[[nodiscard]] Dmi1Listing Dmi1FormatAttributes(const uint8_t *confirm, uint32_t size,
                                               uint32_t count);
// A get confirm's entries: "group G attribute A = VALUE" lines.
[[nodiscard]] std::string Dmi1FormatGet(const uint8_t *confirm, uint32_t size, uint32_t count);
// A row answer: "row K=V ... : A=V ..." and the row's keys for the next
// read (false when the answer is damaged).
[[nodiscard]] bool Dmi1FormatRow(const uint8_t *confirm, uint32_t size, std::string *text,
                                 std::vector<Dmi1Key> *keys);

#endif  // TOOLS_DMI1_DMI1_REQUEST_H_
