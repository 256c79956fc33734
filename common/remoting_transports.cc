/*
 * Reads the "Transports" value of a Remoting subkey as a list of strings. CfgGetRemotingTransports
 * gets the subkey path for a type from CfgFindRemotingSubkey and hands it to CfgReadMultiString,
 * then frees the path whatever the result. CfgReadMultiString queries the value, counts its
 * entries and copies each one into a new CfgStringList.
 */
#include "common/remoting_transports.h"

#include <cstdlib>
#include <cstring>

uint32_t CfgGetRemotingTransports(CfgKey root, const CfgString* type, CfgStringList** out) {
  *out = nullptr;
  if (type == nullptr || type->text == nullptr) return kCfgFailure;
  char* path = nullptr;
  uint32_t status = CfgFindRemotingSubkey(root, type->text, &path);
  if (status == kCfgOk) status = CfgReadMultiString(root, path, kCfgTransportsValue, out);
  std::free(path);
  return status;
}

uint32_t CfgReadMultiString(CfgKey key, const char* subkeyPath, const char* valueName,
                            CfgStringList** out) {
  *out = nullptr;
  uint32_t type = 0, size = 0;
  void* data = nullptr;
  uint32_t walk = CfgQueryValue(key, subkeyPath, valueName, &type, &data, &size);
  // If the walk status maps to 0 even though the walk did not finish, 1 is returned instead, so a
  // null *out never comes with success.
  if (walk != kCfgWalkDone)
    return CfgMapWalkStatus(walk) == kCfgOk ? kCfgFailure : CfgMapWalkStatus(walk);
  // CfgQueryValue appends two zero bytes, so every text below ends inside
  // the buffer even when the last entry lacks its terminator.
  const char* bytes = static_cast<const char*>(data);
  // The status starts at 2, so any value type other than REG_SZ or REG_MULTI_SZ returns 2 with no
  // list.
  uint32_t status = kCfgNotFound;
  uint32_t count = 0;
  if (type == platform::kRegSz) {
    count = 1;
  } else if (type == platform::kRegMultiSz) {
    // Example: the data "ab\0c\0\0" with size 6. At pos 0 strlen is 2, so pos becomes 3 and count
    // 1. At pos 3 'c' moves pos to 5 and count to 2. The zero byte at pos 5 ends the count.
    for (uint32_t pos = 0; pos < size && bytes[pos] != '\0'; ++count) {
      pos += static_cast<uint32_t>(std::strlen(bytes + pos)) + 1;
    }
  }
  CfgStringList* list = nullptr;
  if (type == platform::kRegSz || type == platform::kRegMultiSz) {
    list = CfgNewStringList(count, &status);
    for (uint32_t i = 0, pos = 0; list != nullptr && i < count; ++i) {
      list->items[i] = CfgNewString(bytes + pos, &status);
      if (list->items[i] == nullptr) break;
      // size is the text length + 1, so pos steps past each copied text and its terminator to the
      // start of the next entry.
      pos += list->items[i]->size;
    }
  }
  std::free(data);
  if (status != kCfgOk) {
    CfgFreeStringList(list);
    return status;
  }
  *out = list;
  return kCfgOk;
}
