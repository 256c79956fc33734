/*
 * Reads the mapper's configuration text into ConfigValues. ParseConfigText cuts the text into
 * lines. ApplyLine splits each line at its first "=" after the key's first character and stores
 * the value of a known key. ParseNumber reads values by the C rules for base 0. ReadConfigFile
 * reads the whole file, and gives the defaults when it cannot read it.
 */
#include "mapper/core/config_file.h"

#include <cstddef>

#include "platform/os/file.h"
#include "platform/os/text.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Letters count as digits 10 to 35 in either case; 99 is above any base used, so it ends a number.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The C library's unsigned reading with base 0, for a 32-bit unsigned long:
// optional sign, "0x" hexadecimal, leading-0 octal, else decimal; the digits
// up to the first that does not fit; too large a value reads as 0xFFFFFFFF;
// a minus sign negates modulo 2^32.
uint32_t ParseNumber(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint32_t base = 10;
  // A "0x" prefix counts only when a hexadecimal digit follows: "0x1F" reads 31, while "0xG" reads
  // as octal, stops at the x and gives 0.
  if (i < s.size() && s[i] == '0') {
    base = 8;
    if (i + 2 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X') && DigitValue(s[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  uint64_t value = 0;
  bool overflow = false;
  // Clamping after each digit keeps value times 16 plus a digit within 64 bits, so a long run of
  // digits cannot wrap.
  for (; i < s.size() && static_cast<uint32_t>(DigitValue(s[i])) < base; ++i) {
    value = value * base + static_cast<uint32_t>(DigitValue(s[i]));
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      value = 0xFFFFFFFFu;
    }
  }
  // An overflow returns before the sign is applied, so "-4294967296" reads 0xFFFFFFFF; "-1" also
  // reads 0xFFFFFFFF and "-5" reads 4294967291.
  if (overflow) return 0xFFFFFFFFu;
  const auto v = static_cast<uint32_t>(value);
  return negative ? 0u - v : v;
}

void ApplyLine(std::string_view line, ConfigValues* values) {
  // The "#" and line-feed checks look at the raw first character, before leading white space is
  // dropped: an indented "# x=1" is not skipped but read as the key "# x", which is unknown.
  if (line.empty() || line.front() == '#' || line.front() == '\n') return;
  while (!line.empty() && IsSpace(line.front())) line.remove_prefix(1);
  if (line.empty()) return;
  // Searching from index 1 needs a key character before "=", so "=5" is skipped.
  const size_t equals = line.find('=', 1);
  if (equals == std::string_view::npos) return;
  const std::string_view key = Trim(line.substr(0, equals));
  // A trailing carriage return is white space, so lines ending in "\r\n" read the same as those
  // ending in "\n".
  const uint32_t value = ParseNumber(Trim(line.substr(equals + 1)));
  if (platform::EqualsNoCase(key, "LoggingLevel")) {
    values->loggingLevel = value;
  } else if (platform::EqualsNoCase(key, "DebuggerOn")) {
    values->debuggerOn = value;
  } else if (platform::EqualsNoCase(key, "AppendLog")) {
    values->appendLog = value;
  } else if (platform::EqualsNoCase(key, "DiscoveryPause")) {
    values->discoveryPause = value;
  }
}

}  // namespace

ConfigValues ParseConfigText(std::string_view text) {
  ConfigValues values;
  while (!text.empty()) {
    // A line ends after its line feed, or after kConfigLineLength characters.
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    // A 300-character line is read as its first 255 characters, then the remaining 45 with the
    // line feed as a line of their own.
    if (end > kConfigLineLength) end = kConfigLineLength;
    ApplyLine(text.substr(0, end), &values);
    text.remove_prefix(end);
  }
  return values;
}

ConfigValues ReadConfigFile(const std::string& directory) {
  std::string text;
  if (!platform::ReadWholeFile(platform::JoinPath(directory, kConfigFileName), &text)) return {};
  return ParseConfigText(text);
}
