/*
 * Turns DMI records into the lines the tools print, each returned as a string. Names, classes and
 * display strings go through DmiPrintText. It drops trailing zero bytes, then prints text that
 * looks like little-endian UCS-2 as UTF-8, and prints any other bytes quoted with escapes.
 * DmiPrintValue decodes a value from its DMI 1.x byte form: a counted string, a fixed-size integer
 * or a 25-character date. The list, get, row and install builders join these pieces.
 * DmiReadMifFile reads a file and writes its failures and warnings to standard error.
 * DmiPrintStatus names a status from the trace tables, overridden by the client table.
 */
#include "tools/dmi_printer/dmi_printer.h"

#include <cinttypes>
#include <cstdio>
#include <span>

#include "base/bytes.h"
#include "platform/os/error_text.h"
#include "platform/os/file.h"
#include "platform/os/win32_error.h"
#include "servicelayer/mif/mif_messages.h"
#include "servicelayer/runtime/trace/name_tables.h"

namespace {

// A date value is printed as its first 25 bytes, taken as text.
constexpr uint32_t kDateText = 25;

struct TypeName {
  const char* name;
  uint32_t type;
};
// Maps type codes to the names DmiPrintTypeName returns; a code not listed prints as "type N".
constexpr TypeName kTypes[] = {
    {"counter", 1},   {"counter64", 2},   {"gauge", 3},  {"integer", 5},
    {"integer64", 6}, {"octetstring", 7}, {"string", 8}, {"date", 11},
};

struct ClientStatus {
  uint32_t status;
  const char* name;
};
// Client-library names that DmiPrintStatus uses in place of the trace table's name for these
// codes.
constexpr ClientStatus kClientStatuses[] = {
    {0x800, "CLERR_NO_TRANSPORT"},        {0x801, "CLERR_MODULE_NOT_LOADED"},
    {0x802, "CLERR_BAD_TRANSPORT"},       {0x803, "CLERR_BAD_NODE"},
    {0x805, "CLERR_BAD_DESCRIPTOR_SLOT"}, {0x806, "CLERR_NO_THREAD_TABLE"},
    {0x807, "CLERR_NO_MORE_BLOCKS"},      {0x808, "CLERR_NOT_PROVIDED"},
    {0x809, "CLERR_ALREADY_LISTENING"},   {0x80B, "CLERR_NOT_INITIALIZED"},
};

}  // namespace

// Escapes quote and backslash with a backslash, and escapes every byte below 0x20 or from 0x7f up
// as \xNN. For example, the bytes a"b plus a line feed print as "a\"b\x0a". Any multibyte UTF-8
// shows as \x escapes.
std::string DmiPrintQuoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

namespace {

// A text compiled from a UCS-2 source: 16-bit little-endian units. `s` is
// the text without its trailing zero bytes. 8-bit text has no zero byte
// there; UCS-2 text of any character below 256 has one, always in the high
// byte of a unit (an odd offset). Text whose characters all lie above 255
// is not told apart from 8-bit text and shows as its bytes.
bool isUcs2Text(const std::string& s) {
  // Example: "A" then "B" in UCS-2 is 41 00 42 00, stored as 41 00 42 once trailing zeros are
  // gone. Its one zero sits at odd offset 1, so this is UCS-2. An empty text has no zero byte, so
  // it counts as 8-bit.
  bool zeroByte = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\0') continue;
    if (i % 2 == 0) return false;
    zeroByte = true;
  }
  return zeroByte;
}

// UCS-2 text (isUcs2Text) quoted as UTF-8; controls, halves of surrogate
// pairs and the quote characters escaped. An odd last byte is a unit whose
// zero high byte went with the trailing zeros.
std::string quotedUcs2(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i += 2) {
    // A missing high byte counts as 0. For 41 00 42 (size 3), i=2 has no i+1, so u is 0x42 ('B').
    const uint32_t high = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
    const uint32_t u = static_cast<uint8_t>(s[i]) | high << 8;
    if (u == '"' || u == '\\') {
      out += '\\';
      out += static_cast<char>(u);
    } else if (u < 0x20 || (u >= 0x7f && u < 0xa0) || (u >= 0xd800 && u < 0xe000)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      // Two UTF-8 bytes for 0x80–0x7ff. For example, u=0xe9 gives C3 A9.
      out += static_cast<char>(0xc0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3f));
    } else {
      // Three UTF-8 bytes; u never exceeds 16 bits, so no four-byte form is needed.
      out += static_cast<char>(0xe0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  return out + "\"";
}

}  // namespace

// Takes the text by value so it can trim the trailing zero bytes before deciding between UCS-2 and
// 8-bit.
std::string DmiPrintText(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return isUcs2Text(s) ? quotedUcs2(s) : DmiPrintQuoted(s);
}

std::string DmiPrintTypeName(uint32_t type) {
  for (const TypeName& t : kTypes)
    if (t.type == type) return t.name;
  return "type " + std::to_string(type);
}

std::string DmiPrintValue(uint32_t type, const uint8_t* data, uint32_t size) {
  char buf[32];
  switch (type) {
    case 7:
    case 8: {
      // Checking size < 4 first keeps size - 4 from wrapping. Example: size 6 with a count of 3
      // gives 3 > 2, so "<bad value>".
      if (size < 4 || bytes::Get32(data) > size - 4) return "<bad value>";
      std::string s(reinterpret_cast<const char*>(data + 4), bytes::Get32(data));
      // An octet string is shown whole: its zero bytes are data.
      return type == 7 ? DmiPrintQuoted(s) : DmiPrintText(s);
    }
    case 11:
      if (size < kDateText) return "<bad value>";
      // The date's 25 bytes are returned as they are: not quoted, not escaped.
      return std::string(reinterpret_cast<const char*>(data), kDateText);
    case 2:
      if (size < 8) return "<bad value>";
      // Code 2 (counter64 in kTypes): unsigned 64-bit decimal.
      std::snprintf(buf, sizeof buf, "%" PRIu64, bytes::Get64(data));
      return buf;
    case 6:
      if (size < 8) return "<bad value>";
      // Code 6 (integer64): the same 8 bytes read as signed.
      std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(bytes::Get64(data)));
      return buf;
    case 5:
      if (size < 4) return "<bad value>";
      // Code 5 (integer): the 32 bits read as signed, so 0xFFFFFFFF prints -1.
      std::snprintf(buf, sizeof buf, "%" PRId32, static_cast<int32_t>(bytes::Get32(data)));
      return buf;
    default:
      if (size < 4) return "<bad value>";
      // Counter, gauge and any unlisted type print as unsigned 32-bit decimal.
      std::snprintf(buf, sizeof buf, "%" PRIu32, bytes::Get32(data));
      return buf;
  }
}

std::string DmiPrintComponent(uint32_t id, const std::string& name, bool keysServed) {
  return "component " + std::to_string(id) + " " + DmiPrintText(name) +
         (keysServed ? " (keys served by instrumentation)" : "") + "\n";
}

std::string DmiPrintGroup(uint32_t id, const std::string& name, const std::string& className,
                          const std::vector<std::pair<uint32_t, uint32_t>>& keys) {
  std::string out = "group " + std::to_string(id) + " " + DmiPrintText(name) + " class " +
                    DmiPrintText(className);
  // " keys" appears only when there are keys. With keys {1,11} and {2,0}, this appends " keys
  // 1:date 2".
  if (!keys.empty()) {
    out += " keys";
    for (const auto& [attribute, type] : keys) {
      out += " " + std::to_string(attribute);
      if (type != 0) out += ":" + DmiPrintTypeName(type);
    }
  }
  return out + "\n";
}

std::string DmiPrintTexts(const std::string* description, const std::string* pragma) {
  std::string out;
  if (description != nullptr) out += " description " + DmiPrintText(*description);
  if (pragma != nullptr) out += " pragma " + DmiPrintText(*pragma);
  // The added space plus the first item's own leading space give a two-space indent. For example,
  // `  description "x"` ends with a newline. The result is empty when neither text is given.
  return out.empty() ? out : " " + out + "\n";
}

std::string DmiPrintAttribute(uint32_t id, const std::string& name, uint32_t access, uint32_t type,
                              uint32_t maxSize) {
  static const char* const kAccess[] = {"?", "read-only", "read-write", "write-only",
                                        "unsupported"};
  // Access 0, and any value above 4, print as "?"; 1 to 4 index kAccess.
  return "attribute " + std::to_string(id) + " " + DmiPrintText(name) + " " +
         (access <= 4 ? kAccess[access] : "?") + " " + DmiPrintTypeName(type) + " max " +
         std::to_string(maxSize) + "\n";
}

std::string DmiPrintEnumItem(int32_t value, const std::string& name) {
  return "  " + std::to_string(value) + " = " + DmiPrintText(name) + "\n";
}

std::string DmiPrintGet(uint32_t group, uint32_t attribute, const std::string& value) {
  return "group " + std::to_string(group) + " attribute " + std::to_string(attribute) + " = " +
         value + "\n";
}

std::string DmiPrintRow(const std::vector<std::pair<uint32_t, std::string>>& keys,
                        const std::vector<std::pair<uint32_t, std::string>>& values) {
  std::string out = "row";
  for (const auto& [attribute, value] : keys) out += " " + std::to_string(attribute) + "=" + value;
  // Keys print before " :" and values after it; with both lists empty, the line is "row :".
  out += " :";
  for (const auto& [attribute, value] : values) out += " " + std::to_string(attribute) + "=" + value;
  return out + "\n";
}

std::string DmiPrintInstalled(bool component, uint32_t id) {
  return (component ? "component " : "group ") + std::to_string(id) + "\n";
}

std::string DmiPrintMifMessage(std::string text) {
  return "mif: " + MifExplainReport(text) + "\n";
}

bool DmiReadMifFile(const char* tool, const std::string& path, bool mustRead,
                    std::string* bytes) {
  if (!platform::ReadWholeFile(path, bytes)) {
    const uint32_t error = platform::LastError();
    const bool missing =
        error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
    // A failed read without mustRead is reported only when the file or its folder is missing.
    // Other errors, such as a denied read, stay silent.
    if (mustRead || missing) {
      std::fprintf(stderr, "%s: %s: cannot read: %s\n", tool, path.c_str(),
                   platform::Win32ErrorText(error));
    }
    // Without mustRead the result is true even when nothing was read, and `*bytes` keeps whatever
    // ReadWholeFile left in it.
    return !mustRead;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(bytes->data());
  // The UTF-8 check only warns; the read still succeeds.
  if (MifLooksLikeUtf8(std::span<const uint8_t>(p, bytes->size())))
    std::fprintf(stderr, "%s: %s: warning: %s\n", tool, path.c_str(), kMifUtf8Warning);
  return true;
}

std::string DmiPrintStatus(const char* tool, uint32_t status) {
  const char* name = TraceStatusName(status);
  for (const ClientStatus& c : kClientStatuses)
    if (c.status == status) name = c.name;
  char buf[64];
  std::snprintf(buf, sizeof buf, ": status 0x%X (%u) ", status, status);
  // A status with no name leaves the line ending in the space after the decimal number.
  return std::string(tool) + buf + (name != nullptr ? name : "") + "\n";
}
