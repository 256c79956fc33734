// What the core reads from and writes to its own component (component 1)
// at start, as pure functions over the answers of internal get commands:
// whether the installed own MIF is older than the built-in one, the
// per-command security settings of group 3, and where the per-command
// security library may be loaded from.
//
// Group use of component 1: group 1 attribute 3 the provider description
// (its last four characters are the version); group 2 attribute 1 the
// database directory, 2 and 3 the backup thresholds; group 3 attribute 1
// the security library ("none": none), 2 its entry point, 3 to 28 one flag
// per DMI 1.x command (SrvSecurityCommandCode).
//
// No state; safe on any thread.
#ifndef SERVICELAYER_RUNTIME_STARTUP_SELF_CONFIG_H_
#define SERVICELAYER_RUNTIME_STARTUP_SELF_CONFIG_H_

#include <cstdint>
#include <string>

inline constexpr char kSrvProviderDescription[] = "Quennel  DMI Service Provider (Win32) V2.75";
inline constexpr uint32_t kSrvOwnComponent = 1;
inline constexpr uint32_t kSrvGroupIdentity = 1;
inline constexpr uint32_t kSrvAttrDescription = 3;
inline constexpr uint32_t kSrvGroupDatabase = 2;
inline constexpr uint32_t kSrvAttrDatabaseDir = 1;
inline constexpr uint32_t kSrvGroupSecurity = 3;
inline constexpr uint32_t kSrvSecurityAttrCount = 28;
inline constexpr char kSrvSpCharacteristicsClass[] = "DMTF|SP Characteristics|001";
// A stored description longer than this is not compared.
inline constexpr uint32_t kSrvDescriptionMax = 256;
// The per-command flags cover the codes 0 to 0x403.
inline constexpr uint32_t kSrvSecurityCodeLimit = 0x404;
inline constexpr uint32_t kSrvSecurityTextMax = 255;

// 1 when the own MIF must be reinstalled: the last four characters of the
// built-in description sort higher, as bytes, than those of the stored
// text (`stored`, `length` bytes, trailing zero bytes ignored; fewer than
// four characters count as empty). 0 for a null text or one longer than
// kSrvDescriptionMax.
[[nodiscard]] int SrvDescriptionOutdated(const char* stored, uint32_t length);

// The DMI 1.x command code that group 3 attribute `attribute` (3 to 28)
// guards, or 0 for any other attribute.
[[nodiscard]] uint32_t SrvSecurityCommandCode(uint32_t attribute);

struct SrvSecurityConfig {
  std::string library;     // attribute 1 ("" when none was read)
  std::string entryPoint;  // the other string answer
  uint32_t flags[kSrvSecurityCodeLimit] = {};  // by command code
};

// Walks the answers of the get block for group 3 (`count` 16-byte entries
// {group, attribute, type, value offset} at the start of `confirm`, `cb`
// bytes; a u32 for an integer, a counted string for a string, both checked
// to lie inside): an integer answer sets its command's flag, a string
// answer for attribute 1 is the library, any other string the entry point
// (each at most kSrvSecurityTextMax bytes); the first answer of another
// type, or one outside the buffer, ends the walk.
void SrvParseSecurityAnswers(const uint8_t* confirm, uint32_t cb, uint32_t count,
                             SrvSecurityConfig* out);

// True when `library` names a library to load: not empty and not "none"
// (in any case).
[[nodiscard]] bool SrvSecurityLibraryConfigured(const std::string& library);

// The absolute path of the security library: only a bare file name (no
// "/", "\" or "..") is accepted, and it is looked for in the program's
// library directory. "" when refused.
[[nodiscard]] std::string SrvSecurityLibraryPath(const std::string& library);

#endif  // SERVICELAYER_RUNTIME_STARTUP_SELF_CONFIG_H_
