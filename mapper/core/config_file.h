// "Tessaly.cfg": the mapper's configuration file in its working directory.
// Lines of a key, "=" and a value; a line that starts with "#" or is empty
// is skipped, as is a line without "=" after the key's first character.
// White space around key and value is dropped; keys compare without case;
// values are unsigned numbers in C notation (decimal, "0x" hexadecimal,
// leading-0 octal; anything else reads as 0). Unknown keys are ignored; a
// later line wins. Lines are read up to 255 characters; the rest of a longer
// line is read as a line of its own.
//
// No state; thread-safe.
#ifndef MAPPER_CORE_CONFIG_FILE_H_
#define MAPPER_CORE_CONFIG_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char kConfigFileName[] = "Tessaly.cfg";
inline constexpr size_t kConfigLineLength = 255;
// Seconds the mapper waits after its start-up before it discovers.
inline constexpr uint32_t kDefaultDiscoveryPause = 120;

struct ConfigValues {
  uint32_t loggingLevel = 0;  // "LoggingLevel"
  uint32_t debuggerOn = 0;    // "DebuggerOn"
  uint32_t appendLog = 0;     // "AppendLog": nonzero keeps the old log
  uint32_t discoveryPause = kDefaultDiscoveryPause;  // "DiscoveryPause", seconds
};

// The values of the file's text, starting from the defaults.
[[nodiscard]] ConfigValues ParseConfigText(std::string_view text);

// The values of "<directory>/Tessaly.cfg"; the defaults when it cannot be
// read.
[[nodiscard]] ConfigValues ReadConfigFile(const std::string& directory);

#endif  // MAPPER_CORE_CONFIG_FILE_H_
