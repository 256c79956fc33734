// Reader of the "Remoting" configuration in the registry: which remote
// interface or transport modules a deliverable uses. Below a root key
// (kCfgServiceProviderRoot for the service layer and the remote server,
// kCfgClientRoot for the client front end) the subkey "Remoting" has one
// subkey per module, with the REG_SZ values "Type" (matched without case)
// and "Module" (the module's file name).
//
// Every operation returns a configuration status (CfgStatus) and frees
// what it allocated before returning a failure. Results come from the
// standard heap and are freed with CfgFreeString / CfgFreeStringList (or
// std::free for a plain text). Nothing is cached: every lookup walks the
// registry afresh. No state; safe on any thread.
#ifndef COMMON_REMOTING_CONFIG_H_
#define COMMON_REMOTING_CONFIG_H_

#include <cstdint>

#include "platform/os/registry.h"

using CfgKey = platform::RegKey;

inline constexpr char kCfgServiceProviderRoot[] =
    "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider";
inline constexpr char kCfgClientRoot[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Client";
inline constexpr char kCfgRemotingKey[] = "Remoting";

enum CfgStatus : uint32_t {
  kCfgOk = 0,
  kCfgFailure = 1,
  kCfgNotFound = 2,  // also: a value of the wrong type, no matching subkey
  kCfgNoMemory = 3,
};

// Status of a subkey walk or a value query.
enum CfgWalkStatus : uint32_t {
  kCfgWalkDone = 0,
  kCfgWalkFailure = 1,
  kCfgWalkNoMemory = 2,
  kCfgWalkStopped = 3,
};

struct CfgString {
  uint32_t size;  // text length + 1
  char* text;
};

struct CfgStringList {
  uint32_t count;
  CfgString** items;  // count slots
};

// Opens HKEY_LOCAL_MACHINE\rootPath for reading; *out = 0 on failure.
[[nodiscard]] uint32_t CfgOpenRootKey(const char* rootPath, CfgKey* out);
[[nodiscard]] uint32_t CfgOpenMachineKey(const char* path, CfgKey* out);
uint32_t CfgCloseKey(CfgKey key);

// *out = every non-empty REG_SZ "Type" of the subkeys of "Remoting", in
// subkey order, or null when there is none or on failure.
[[nodiscard]] uint32_t CfgListRemotingTypes(CfgKey root, CfgStringList** out);
// *module = the "Module" of the first subkey whose "Type" equals `type`
// without case; null on failure.
[[nodiscard]] uint32_t CfgGetRemotingModule(CfgKey root, const CfgString* type,
                                            CfgString** module);
// *path = a new "Remoting\<subkey>" for the first subkey whose "Type" is a
// non-empty REG_SZ equal to `type` without case; 2 when none matches.
[[nodiscard]] uint32_t CfgFindRemotingSubkey(CfgKey root, const char* type, char** path);
// *out = the REG_SZ value's text (2 for another type); null on failure.
[[nodiscard]] uint32_t CfgReadString(CfgKey root, const char* subkeyPath, const char* valueName,
                                     CfgString** out);
// *out = the REG_DWORD value (2 for another type); unchanged on failure.
[[nodiscard]] uint32_t CfgReadDword(CfgKey root, const char* subkeyPath, const char* valueName,
                                    uint32_t* out);
// CfgReadDword under the name its "RemoteSecurity" callers use.
[[nodiscard]] uint32_t CfgReadFlag(CfgKey root, const char* subkeyPath, const char* valueName,
                                   uint32_t* out);

[[nodiscard]] uint32_t CfgMapWin32Error(uint32_t code);
[[nodiscard]] uint32_t CfgMapWalkStatus(uint32_t walk);

// Memory (standard heap).
[[nodiscard]] void* CfgAlloc(uint32_t size, uint32_t* status);
[[nodiscard]] void* CfgAllocZeroed(uint32_t size, uint32_t* status);
// A null text gives an empty string.
[[nodiscard]] CfgString* CfgNewString(const char* text, uint32_t* status);
void CfgFreeString(CfgString* s);
[[nodiscard]] CfgStringList* CfgNewStringList(uint32_t count, uint32_t* status);
// Grows the item array to newCount slots (never shrinks); old items kept,
// new slots zeroed. 0 or 3 (the list is unchanged then).
[[nodiscard]] uint32_t CfgGrowStringList(CfgStringList* list, uint32_t newCount);
// Frees every item, the array and the list; null is fine.
void CfgFreeStringList(CfgStringList* list);

// Walk primitives.
using CfgSubkeyCallback = int (*)(CfgKey key, const char* subkeyName, void* context);
// Calls callback(key, name, context) for each subkey of key\subkeyPath (of
// `key` itself when the path is null or empty); a callback result of 0
// stops the walk with 3.
[[nodiscard]] uint32_t CfgEnumSubkeys(CfgKey key, const char* subkeyPath,
                                      CfgSubkeyCallback callback, void* context);
// *data = the value's bytes plus two zero bytes (standard heap), *type and
// *size (when given); walk status. *data is null on failure.
[[nodiscard]] uint32_t CfgQueryValue(CfgKey key, const char* subkeyPath, const char* valueName,
                                     uint32_t* type, void** data, uint32_t* size);
// *name = a new text holding the name of subkey `index` of key\subkeyPath;
// 1 when there is none.
[[nodiscard]] uint32_t CfgGetSubkeyName(CfgKey key, const char* subkeyPath, uint32_t index,
                                        char** name);
// With a non-empty path, opens key\path for reading and replaces *key with
// it; *opened says whether it did. Returns the Win32 error of the open.
[[nodiscard]] uint32_t CfgOpenSubkey(CfgKey* key, const char* subkeyPath, int* opened);

#endif  // COMMON_REMOTING_CONFIG_H_
