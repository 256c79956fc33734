// MA-table entries for the secure provider's tests, made with the system
// descriptor as the remote server makes them.
#ifndef TESTS_EXTENSIONS_SECURITY_MA_ENTRY_H_
#define TESTS_EXTENSIONS_SECURITY_MA_ENTRY_H_

#include <cstring>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/dmi_api.h"
#include "dmi/ma_groups_entry.h"

namespace varnel_test {

// Every block, the entry itself included, comes from the system descriptor. A null principal,
// transport, address or sid, or an empty names list, leaves that field zero after the memset; rpc
// is set to "DCE" on every entry.
inline MAGroupsEntry* NewEntry(DmiHandle handle, const char16_t* principal,
                        std::vector<const char*> names, const char* transport,
                        const char* address, const char* sid) {
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  auto* e = static_cast<MAGroupsEntry*>(DmiAlloc(sizeof(MAGroupsEntry), sys, nullptr));
  std::memset(e, 0, sizeof *e);
  e->handle = handle;
  if (principal != nullptr) {
    // The length counts the terminator, and each char16_t is two bytes; for u"Alice" that is 6
    // units, so 12 bytes are copied.
    const size_t n = std::char_traits<char16_t>::length(principal) + 1;
    e->principal = static_cast<char16_t*>(DmiAlloc(static_cast<uint32_t>(n * 2), sys, nullptr));
    std::memcpy(e->principal, principal, n * 2);
  }
  if (!names.empty()) {
    e->names = DmiNewStringList(static_cast<uint32_t>(names.size()), sys, nullptr);
    for (size_t i = 0; i < names.size(); ++i) {
      // A null name stays a null slot in the list, which GetMAGroups returns unchanged.
      e->names->list[i] = names[i] != nullptr ? DmiNewString(names[i], sys, nullptr) : nullptr;
    }
  }
  e->rpc = DmiNewString("DCE", sys, nullptr);
  if (transport != nullptr) e->transport = DmiNewString(transport, sys, nullptr);
  if (address != nullptr) e->address = DmiNewString(address, sys, nullptr);
  // The sid is stored as an octet string of strlen bytes, with no terminator.
  if (sid != nullptr) e->sid = DmiNewOctetString(static_cast<uint32_t>(std::strlen(sid)), sid, sys, nullptr);
  return e;
}

}  // namespace varnel_test

#endif  // TESTS_EXTENSIONS_SECURITY_MA_ENTRY_H_
