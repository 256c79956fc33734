// The lines the DMI tools (dmi1, dmi2) print, shared so both print the
// same objects the same way: texts in double quotes with \", \\ and \xNN
// for other bytes, values by type, the lines of lists, gets, rows and
// installs, and the status line. Each function returns its line(s) with
// the newline; no I/O.
//
// Thread-safety: no state.
#ifndef TOOLS_DMI_PRINTER_DMI_PRINTER_H_
#define TOOLS_DMI_PRINTER_DMI_PRINTER_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

[[nodiscard]] std::string DmiPrintQuoted(const std::string& text);
// A text of a confirm as the tools show it (trailing zero bytes dropped):
// UCS-2 text (little-endian units, some character below 256) as its
// characters in UTF-8, 8-bit text quoted byte for byte. Names, classes,
// descriptions, pragmas and display strings print this way; an octet
// string prints whole through DmiPrintQuoted.
[[nodiscard]] std::string DmiPrintText(std::string text);
// "integer", "string", ...; "type N" for another number.
[[nodiscard]] std::string DmiPrintTypeName(uint32_t type);
// A value of `type` as a DMI 1.x command carries it (fixed-size, or a
// counted string; dates as their 25 characters); "<bad value>" when
// `size` does not hold it.
[[nodiscard]] std::string DmiPrintValue(uint32_t type, const uint8_t* data, uint32_t size);

// `component 2 "Name"`, marked when its keys are served by instrumentation.
[[nodiscard]] std::string DmiPrintComponent(uint32_t id, const std::string& name,
                                            bool keysServed = false);
// `group 3 "Name" class "A|B|1" keys 1:date` ({attribute, type} keys; a
// type of 0 prints the id alone).
[[nodiscard]] std::string DmiPrintGroup(uint32_t id, const std::string& name,
                                        const std::string& className,
                                        const std::vector<std::pair<uint32_t, uint32_t>>& keys);
// `  description "TEXT" pragma "TEXT"` for the texts given (null: not
// there); nothing when neither is.
[[nodiscard]] std::string DmiPrintTexts(const std::string* description, const std::string* pragma);
// `attribute 2 "Label" read-write string max 16`.
[[nodiscard]] std::string DmiPrintAttribute(uint32_t id, const std::string& name, uint32_t access,
                                            uint32_t type, uint32_t maxSize);
// `  1 = "On"`: an enumeration item under its attribute.
[[nodiscard]] std::string DmiPrintEnumItem(int32_t value, const std::string& name);
// `group 2 attribute 2 = VALUE`.
[[nodiscard]] std::string DmiPrintGet(uint32_t group, uint32_t attribute, const std::string& value);
// `row K=V ... : A=V ...`, each {attribute, printed value}; "-" for an
// attribute without a readable value.
[[nodiscard]] std::string DmiPrintRow(const std::vector<std::pair<uint32_t, std::string>>& keys,
                                      const std::vector<std::pair<uint32_t, std::string>>& values);
// An install's new id (`component 5`, `group 4`) and each compiler message
// (`mif: ERROR: 3524 (98, 9) an attribute has no value`: the text with its
// trailing line end and blanks taken off, the code's severity and meaning
// added; a text without a known code as it is).
[[nodiscard]] std::string DmiPrintInstalled(bool component, uint32_t id);
[[nodiscard]] std::string DmiPrintMifMessage(std::string text);
// Reads the MIF file at `path` that an install is about to send, into
// `*bytes`. When it cannot be read: with `mustRead`, false and
// `TOOL: PATH: cannot read: WHY` on standard error; without it (the
// service layer opens the file itself, perhaps with rights this process
// lacks) true, and the same line only for a file or folder that does not
// exist. A file that looks like UTF-8 gets `TOOL: PATH: warning: ...` on
// standard error.
[[nodiscard]] bool DmiReadMifFile(const char* tool, const std::string& path, bool mustRead,
                                  std::string* bytes);
// `TOOL: status 0x10A (266) DBERR_ROW_NOT_FOUND`, with the client
// library's CLERR_ names for 0x800 to 0x80B.
[[nodiscard]] std::string DmiPrintStatus(const char* tool, uint32_t status);

#endif  // TOOLS_DMI_PRINTER_DMI_PRINTER_H_
