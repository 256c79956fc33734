/*
 * Reads configuration from the local-machine registry. Keys are opened through small wrappers,
 * subkeys are enumerated one index at a time with a growing name buffer, and values are queried
 * into zero-padded heap copies. Remoting lookups walk the subkeys of kCfgRemotingKey with a
 * callback. One callback collects every non-empty "Type" string into a CfgStringList. Another
 * stops at the first subkey whose Type equals a wanted name, ignoring case, and builds that
 * subkey's path; CfgGetRemotingModule then reads the "Module" value under that path. Registry
 * errors and walk results map onto kCfg statuses, and records come from malloc and are freed by
 * the CfgFree functions.
 */
#include "common/remoting_config.h"

#include <cstdlib>
#include <cstring>

#include "platform/os/text.h"
#include "platform/os/win32_error.h"

namespace {

// The name buffer starts at this size and doubles after each more-data answer.
constexpr uint32_t kFirstNameBuffer = 64;
constexpr char kTypeValue[] = "Type";
constexpr char kModuleValue[] = "Module";

bool hasPath(const char* path) { return path != nullptr && *path != '\0'; }

// Reads "Type" of subkey `name` of `key`: a new text when it is a non-empty
// REG_SZ, null otherwise; *noMemory says why it is null.
char* readType(CfgKey key, const char* name, bool* noMemory) {
  *noMemory = false;
  uint32_t type = 0;
  void* data = nullptr;
  // The size is not wanted; the data comes back NUL-padded by CfgQueryValue.
  uint32_t walk = CfgQueryValue(key, name, kTypeValue, &type, &data, nullptr);
  if (walk == kCfgWalkNoMemory) *noMemory = true;
  if (walk != kCfgWalkDone) return nullptr;
  auto* text = static_cast<char*>(data);
  // CfgQueryValue adds two zero bytes, so text[0] is readable even for an empty value.
  if (type != platform::kRegSz || text[0] == '\0') {
    std::free(data);
    return nullptr;
  }
  return text;
}

struct CollectContext {
  CfgStringList* list;
  uint32_t status;
};

int collectTypeCallback(CfgKey key, const char* subkeyName, void* context) {
  auto* ctx = static_cast<CollectContext*>(context);
  bool noMemory;
  char* type = readType(key, subkeyName, &noMemory);
  // The status starts from readType's memory failure; a subkey without a usable Type is skipped.
  uint32_t status = noMemory ? kCfgNoMemory : kCfgOk;
  if (type != nullptr) {
    CfgString* item = CfgNewString(type, &status);
    std::free(type);
    if (item != nullptr) {
      if (ctx->list == nullptr) {
        // The first item creates a one-slot list, and later items grow it by one, so the new item
        // always goes in the last slot, count - 1.
        ctx->list = CfgNewStringList(1, &status);
      } else {
        status = CfgGrowStringList(ctx->list, ctx->list->count + 1);
      }
      if (status == kCfgOk) {
        ctx->list->items[ctx->list->count - 1] = item;
      } else {
        // If the list could not grow, the item is freed here so it is not lost.
        CfgFreeString(item);
      }
    }
  }
  // Only a memory failure stops the walk. The list gathered so far is then freed and the failure
  // recorded for CfgListRemotingTypes.
  if (status == kCfgNoMemory) {
    CfgFreeStringList(ctx->list);
    ctx->list = nullptr;
    ctx->status = kCfgNoMemory;
    return 0;
  }
  return 1;
}

struct MatchContext {
  const char* wanted;
  char* path;
  uint32_t status;
};

int matchTypeCallback(CfgKey key, const char* subkeyName, void* context) {
  auto* ctx = static_cast<MatchContext*>(context);
  bool noMemory;
  char* type = readType(key, subkeyName, &noMemory);
  // A memory failure ends the walk; a subkey whose Type is missing or not a string is simply
  // passed over.
  if (noMemory) {
    ctx->status = kCfgNoMemory;
    return 0;
  }
  if (type == nullptr) return 1;
  bool match = platform::EqualsNoCase(type, ctx->wanted);
  std::free(type);
  if (!match) return 1;
  // The path is kCfgRemotingKey, a "\", the subkey name and a terminator; a 3-character name needs
  // prefix + 5 bytes.
  size_t prefix = sizeof kCfgRemotingKey - 1;
  size_t nameLength = std::strlen(subkeyName);
  uint32_t status;
  auto* path = static_cast<char*>(CfgAlloc(static_cast<uint32_t>(prefix + 1 + nameLength + 1), &status));
  if (path == nullptr) {
    ctx->status = status;
    return 0;
  }
  std::memcpy(path, kCfgRemotingKey, prefix);
  path[prefix] = '\\';
  // nameLength + 1 bytes are copied so the name's terminator ends the path.
  std::memcpy(path + prefix + 1, subkeyName, nameLength + 1);
  ctx->path = path;
  ctx->status = kCfgOk;
  // Returning 0 ends the walk at the first match, which CfgMapWalkStatus treats as success.
  return 0;
}

}  // namespace

uint32_t CfgMapWin32Error(uint32_t code) {
  switch (code) {
    case platform::kErrorSuccess: return kCfgOk;
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound: return kCfgNotFound;
    case platform::kErrorOutOfMemory: return kCfgNoMemory;
    default: return kCfgFailure;
  }
}

uint32_t CfgMapWalkStatus(uint32_t walk) {
  switch (walk) {
    case kCfgWalkDone:
    // A walk stopped by its callback is a normal end, not a failure.
    case kCfgWalkStopped: return kCfgOk;
    case kCfgWalkNoMemory: return kCfgNoMemory;
    default: return kCfgFailure;
  }
}

uint32_t CfgOpenMachineKey(const char* path, CfgKey* out) {
  if (out == nullptr) return kCfgFailure;
  *out = 0;
  CfgKey key = 0;
  uint32_t rc = platform::RegOpenKey(platform::kRegLocalMachine, path != nullptr ? path : "",
                                     platform::kRegRead, &key);
  if (rc == platform::kErrorSuccess) *out = key;
  return CfgMapWin32Error(rc);
}

uint32_t CfgOpenRootKey(const char* rootPath, CfgKey* out) { return CfgOpenMachineKey(rootPath, out); }

uint32_t CfgCloseKey(CfgKey key) { return CfgMapWin32Error(platform::RegCloseKey(key)); }

uint32_t CfgOpenSubkey(CfgKey* key, const char* subkeyPath, int* opened) {
  *opened = hasPath(subkeyPath) ? 1 : 0;
  if (!*opened) return platform::kErrorSuccess;
  CfgKey sub = 0;
  uint32_t rc = platform::RegOpenKey(*key, subkeyPath, platform::kRegRead, &sub);
  if (rc == platform::kErrorSuccess) {
    *key = sub;
  } else {
    *opened = 0;
  }
  return rc;
}

uint32_t CfgGetSubkeyName(CfgKey key, const char* subkeyPath, uint32_t index, char** name) {
  *name = nullptr;
  int opened;
  if (CfgOpenSubkey(&key, subkeyPath, &opened) != platform::kErrorSuccess) return kCfgWalkFailure;
  uint32_t result = kCfgWalkFailure;
  // The buffer doubles from 64. Past 2^31 the product wraps to 0, which ends the loop with
  // kCfgWalkFailure.
  for (uint32_t cb = kFirstNameBuffer; cb != 0; cb *= 2) {
    auto* buf = static_cast<char*>(std::malloc(cb));
    if (buf == nullptr) {
      result = kCfgWalkNoMemory;
      break;
    }
    uint32_t cbName = cb;
    uint32_t rc = platform::RegEnumKey(key, index, buf, &cbName);
    if (rc == platform::kErrorSuccess) {
      *name = buf;
      result = kCfgWalkDone;
      break;
    }
    std::free(buf);
    // Any answer other than more-data, such as no subkey at this index, ends the search as a
    // failure.
    if (rc != platform::kErrorMoreData) break;
  }
  // Only a subkey opened here is closed; the caller's key stays open.
  if (opened) platform::RegCloseKey(key);
  return result;
}

uint32_t CfgEnumSubkeys(CfgKey key, const char* subkeyPath, CfgSubkeyCallback callback,
                        void* context) {
  int opened;
  if (CfgOpenSubkey(&key, subkeyPath, &opened) != platform::kErrorSuccess) return kCfgWalkFailure;
  uint32_t result = kCfgWalkDone;
  for (uint32_t index = 0;; ++index) {
    char* name = nullptr;
    // The subkey was already opened above, so the name query uses the key as it is.
    uint32_t rc = CfgGetSubkeyName(key, nullptr, index, &name);
    if (rc == kCfgWalkNoMemory) {
      result = kCfgWalkNoMemory;
      break;
    }
    if (rc != kCfgWalkDone) break;  // no subkey at this index: the walk is over
    int goOn = callback(key, name, context);
    // The name is freed right after the callback returns, so a callback must copy it to keep it.
    std::free(name);
    if (goOn == 0) {
      result = kCfgWalkStopped;
      break;
    }
  }
  if (opened) platform::RegCloseKey(key);
  return result;
}

uint32_t CfgQueryValue(CfgKey key, const char* subkeyPath, const char* valueName, uint32_t* type,
                       void** data, uint32_t* size) {
  *data = nullptr;
  int opened;
  if (CfgOpenSubkey(&key, subkeyPath, &opened) != platform::kErrorSuccess) return kCfgWalkFailure;
  uint32_t result = kCfgWalkFailure;
  uint32_t cb = 0;
  // The first query only sizes the value, and the bound keeps cb + 2 from wrapping.
  if (platform::RegQueryValue(key, valueName, type, nullptr, &cb) == platform::kErrorSuccess &&
      cb <= UINT32_MAX - 2) {
    // The two extra zero bytes terminate the data as a single-byte or a two-byte string.
    auto* buf = static_cast<uint8_t*>(std::calloc(size_t{cb} + 2, 1));
    if (buf == nullptr) {
      result = kCfgWalkNoMemory;
    } else if (platform::RegQueryValue(key, valueName, type, buf, &cb) == platform::kErrorSuccess) {
      *data = buf;
      if (size != nullptr) *size = cb;
      result = kCfgWalkDone;
    } else {
      std::free(buf);
    }
  }
  if (opened) platform::RegCloseKey(key);
  return result;
}

uint32_t CfgListRemotingTypes(CfgKey root, CfgStringList** out) {
  *out = nullptr;
  CollectContext ctx{nullptr, kCfgOk};
  uint32_t walk = CfgEnumSubkeys(root, kCfgRemotingKey, collectTypeCallback, &ctx);
  // A status recorded by the callback takes precedence over the walk's own result.
  uint32_t status = ctx.status != kCfgOk ? ctx.status : CfgMapWalkStatus(walk);
  if (status != kCfgOk) {
    CfgFreeStringList(ctx.list);
    return status;
  }
  *out = ctx.list;
  return kCfgOk;
}

uint32_t CfgFindRemotingSubkey(CfgKey root, const char* type, char** path) {
  *path = nullptr;
  if (type == nullptr) return kCfgFailure;
  // The status starts as kCfgNotFound and stays there when the walk finishes without a match.
  MatchContext ctx{type, nullptr, kCfgNotFound};
  uint32_t walk = CfgEnumSubkeys(root, kCfgRemotingKey, matchTypeCallback, &ctx);
  uint32_t status = CfgMapWalkStatus(walk);
  if (status == kCfgOk) status = ctx.status;
  if (status != kCfgOk) {
    std::free(ctx.path);
    return status;
  }
  *path = ctx.path;
  return kCfgOk;
}

uint32_t CfgGetRemotingModule(CfgKey root, const CfgString* type, CfgString** module) {
  *module = nullptr;
  if (type == nullptr || type->text == nullptr) return kCfgFailure;
  char* path = nullptr;
  uint32_t status = CfgFindRemotingSubkey(root, type->text, &path);
  // The found path is relative to `root`, which is the key the walk started from.
  if (status == kCfgOk) status = CfgReadString(root, path, kModuleValue, module);
  std::free(path);
  return status;
}

uint32_t CfgReadString(CfgKey root, const char* subkeyPath, const char* valueName,
                       CfgString** out) {
  *out = nullptr;
  uint32_t type = 0;
  void* data = nullptr;
  uint32_t walk = CfgQueryValue(root, subkeyPath, valueName, &type, &data, nullptr);
  if (walk == kCfgWalkNoMemory) return kCfgNoMemory;
  if (walk != kCfgWalkDone) return kCfgNotFound;
  uint32_t status = kCfgNotFound;
  // A value that is not REG_SZ leaves the status at kCfgNotFound; otherwise CfgNewString sets it.
  if (type == platform::kRegSz) *out = CfgNewString(static_cast<char*>(data), &status);
  std::free(data);
  return status;
}

uint32_t CfgReadDword(CfgKey root, const char* subkeyPath, const char* valueName, uint32_t* out) {
  uint32_t type = 0, size = 0;
  void* data = nullptr;
  uint32_t walk = CfgQueryValue(root, subkeyPath, valueName, &type, &data, &size);
  if (walk == kCfgWalkNoMemory) return kCfgNoMemory;
  if (walk != kCfgWalkDone) return kCfgNotFound;
  uint32_t status = kCfgNotFound;
  // The size test keeps the four-byte copy inside the queried data.
  if (type == platform::kRegDword && size >= 4) {
    std::memcpy(out, data, 4);
    status = kCfgOk;
  }
  std::free(data);
  return status;
}

uint32_t CfgReadFlag(CfgKey root, const char* subkeyPath, const char* valueName, uint32_t* out) {
  return CfgReadDword(root, subkeyPath, valueName, out);
}

void* CfgAlloc(uint32_t size, uint32_t* status) {
  // A zero size becomes 1, so a null result always means out of memory.
  void* p = std::malloc(size != 0 ? size : 1);
  *status = p != nullptr ? kCfgOk : kCfgNoMemory;
  return p;
}

void* CfgAllocZeroed(uint32_t size, uint32_t* status) {
  void* p = std::calloc(size != 0 ? size : 1, 1);
  *status = p != nullptr ? kCfgOk : kCfgNoMemory;
  return p;
}

CfgString* CfgNewString(const char* text, uint32_t* status) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  // The length plus its terminator must fit the uint32_t size field.
  if (length >= UINT32_MAX) {
    *status = kCfgNoMemory;
    return nullptr;
  }
  auto* s = static_cast<CfgString*>(CfgAlloc(sizeof(CfgString), status));
  if (s == nullptr) return nullptr;
  s->size = static_cast<uint32_t>(length + 1);
  s->text = static_cast<char*>(CfgAlloc(s->size, status));
  if (s->text == nullptr) {
    std::free(s);
    return nullptr;
  }
  if (length != 0) std::memcpy(s->text, text, length);
  s->text[length] = '\0';
  return s;
}

void CfgFreeString(CfgString* s) {
  if (s == nullptr) return;
  std::free(s->text);
  std::free(s);
}

CfgStringList* CfgNewStringList(uint32_t count, uint32_t* status) {
  auto* list = static_cast<CfgStringList*>(CfgAlloc(sizeof(CfgStringList), status));
  if (list == nullptr) return nullptr;
  list->count = count;
  list->items = nullptr;
  if (count != 0) {
    // The slots are zeroed so unfilled ones are null, which CfgFreeStringList passes over.
    list->items = static_cast<CfgString**>(CfgAllocZeroed(count * uint32_t{sizeof(CfgString*)}, status));
    if (list->items == nullptr) {
      std::free(list);
      return nullptr;
    }
  }
  return list;
}

uint32_t CfgGrowStringList(CfgStringList* list, uint32_t newCount) {
  if (newCount <= list->count) return kCfgOk;
  // This bound keeps newCount times the pointer size within 32 bits.
  if (newCount > UINT32_MAX / sizeof(CfgString*)) return kCfgNoMemory;
  uint32_t status;
  auto* items = static_cast<CfgString**>(
      CfgAllocZeroed(newCount * static_cast<uint32_t>(sizeof(CfgString*)), &status));
  if (items == nullptr) return status;
  // Old pointers move to the new array, the added slots stay null, and only the old array is
  // freed.
  if (list->count != 0) std::memcpy(items, list->items, list->count * sizeof(CfgString*));
  std::free(list->items);
  list->items = items;
  list->count = newCount;
  return kCfgOk;
}

void CfgFreeStringList(CfgStringList* list) {
  if (list == nullptr) return;
  // Null slots are allowed, since CfgFreeString returns at once for null.
  for (uint32_t i = 0; i < list->count; ++i) CfgFreeString(list->items[i]);
  std::free(list->items);
  std::free(list);
}
