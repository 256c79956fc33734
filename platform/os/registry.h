// The registry stand-in: HKEY_LOCAL_MACHINE kept in one machine-wide `.reg`
// file (RegistryFilePath()), reached through a handle API shaped like the
// original's.
//
// Every call returns a Win32 error number (0 success): 2 missing key or
// value, 5 access (a handle opened for reading asked to write, the file
// cannot be written, or it is refused as untrusted: see locked_file.h), 6
// bad handle, 13 a change to a file that does not parse whole (it is never
// rewritten; an event names the line), 87 bad argument, 234 buffer too
// small (the size out-parameter then holds the size needed), 259 no more
// items, 1460 another writer held the lock too long.
//
// Names. Keys in a path are separated by "\" alone ("/" is an ordinary
// character). Key and value names compare without regard to ASCII case and
// keep the spelling they were created with; the empty value name is the
// key's default value. Subkeys enumerate in case-insensitive sorted order,
// values in the order they were first set. Names with control characters
// and key names over 255 bytes are refused with 87.
//
// Data. Text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is UTF-8 with its NUL
// terminator(s); text that is not valid UTF-8 is refused with 87. REG_DWORD
// is 4 little-endian bytes. REG_EXPAND_SZ is never expanded here.
//
// Handles are nonzero ids from a process-wide, mutex-protected table;
// kRegLocalMachine is always open and closing it does nothing. A handle
// names its key by path: when the key is deleted under it (by this or
// another process) every call on the handle gives 2, and it comes back to
// life if a key of that path is created again.
//
// Every call reads the file afresh; every change re-reads it under the
// writers' lock and replaces it atomically and durably, so concurrent
// writers in any number of processes lose nothing (locked_file.h). A read
// of a file with lines that do not parse gives what did. Thread-safe.
#ifndef PLATFORM_OS_REGISTRY_H_
#define PLATFORM_OS_REGISTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using RegKey = uint32_t;
inline constexpr RegKey kRegLocalMachine = 0x80000002;

enum RegType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
};

enum RegAccess : uint32_t { kRegRead = 1, kRegWrite = 2, kRegAllAccess = 3 };

// Opens the existing key `subkeyPath` below `parent` (an empty path opens
// `parent` itself again). *out = 0 on failure.
[[nodiscard]] uint32_t RegOpenKey(RegKey parent, std::string_view subkeyPath, RegAccess access,
                                  RegKey* out);
// Opens `subkeyPath` below `parent` with all access, creating every missing
// key on the way. `parent` needs write access. *out = 0 on failure.
[[nodiscard]] uint32_t RegCreateKey(RegKey parent, std::string_view subkeyPath, RegKey* out);
uint32_t RegCloseKey(RegKey key);

// The name of subkey number `index`. *cbName: in, the buffer's size with
// room for the NUL; out, the name's length without it. 234 when the buffer
// is too small, with *cbName = the size needed including the NUL; 259 past
// the last subkey.
[[nodiscard]] uint32_t RegEnumKey(RegKey key, uint32_t index, char* name, uint32_t* cbName);

// Value `valueName`: *type (when given) gets its type, `data` (when given)
// its bytes, *cbData (in: the buffer's size) its size. With `data` null only
// the size is asked. 234 when the buffer is too small, with *cbData = the
// size needed. `cbData` may be null only with `data` null.
[[nodiscard]] uint32_t RegQueryValue(RegKey key, std::string_view valueName, uint32_t* type,
                                     uint8_t* data, uint32_t* cbData);
// Value number `index`, name and data as for RegEnumKey and RegQueryValue;
// when either buffer is too small both sizes are set and 234 is returned.
[[nodiscard]] uint32_t RegEnumValue(RegKey key, uint32_t index, char* name, uint32_t* cbName,
                                    uint32_t* type, uint8_t* data, uint32_t* cbData);

// Sets a value of any type; `data` may be null only when cbData is 0.
[[nodiscard]] uint32_t RegSetValue(RegKey key, std::string_view valueName, uint32_t type,
                                   const uint8_t* data, uint32_t cbData);
[[nodiscard]] uint32_t RegDeleteValue(RegKey key, std::string_view valueName);
// Deletes the non-empty `subkeyPath` below `parent` with its subtree.
[[nodiscard]] uint32_t RegDeleteKey(RegKey parent, std::string_view subkeyPath);

// Conveniences for the system's own code: value `value` of key `path` below
// `root`; nullopt when missing or of another type.
// REG_SZ or REG_EXPAND_SZ (not expanded), up to the first NUL.
[[nodiscard]] std::optional<std::string> RegGetString(RegKey root, std::string_view path,
                                                      std::string_view value);
// REG_DWORD of exactly 4 bytes.
[[nodiscard]] std::optional<uint32_t> RegGetDword(RegKey root, std::string_view path,
                                                  std::string_view value);
// REG_MULTI_SZ, the strings before the first empty one.
[[nodiscard]] std::optional<std::vector<std::string>> RegGetMultiString(RegKey root,
                                                                        std::string_view path,
                                                                        std::string_view value);
// Set a value, creating the key when missing. `type` is kRegSz or
// kRegExpandSz (87 otherwise).
[[nodiscard]] uint32_t RegSetString(RegKey root, std::string_view path, std::string_view value,
                                    std::string_view text, RegType type = kRegSz);
[[nodiscard]] uint32_t RegSetDword(RegKey root, std::string_view path, std::string_view value,
                                   uint32_t number);
// Strings must not be empty or hold a NUL (87).
[[nodiscard]] uint32_t RegSetMultiString(RegKey root, std::string_view path,
                                         std::string_view value,
                                         const std::vector<std::string>& strings);

// $DMI_REGISTRY, else "/etc/opt/dmi/registry.reg"; read at each call.
[[nodiscard]] std::string RegistryFilePath();

}  // namespace platform

#endif  // PLATFORM_OS_REGISTRY_H_
