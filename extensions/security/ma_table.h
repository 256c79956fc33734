// The MA table: the remote management applications the remote server has
// registered, one MAGroupsEntry (dmi/ma_groups_entry.h) each, newest
// first, owned by this library once inserted. One lock guards it; it is
// never held while the local API or the monitor runs.
#ifndef EXTENSIONS_SECURITY_MA_TABLE_H_
#define EXTENSIONS_SECURITY_MA_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "dmi/dmi_api.h"
#include "dmi/ma_groups_entry.h"

namespace varnel {

// A caller's identity copied out of its entry, valid without the lock.
struct CallerIdentity {
  bool found = false;
  uint32_t mgmtHandle = 0;  // the registration's DMI 1.x handle, 0 unknown
  std::string rpc, transport, address, account;
  bool hasRpc = false, hasTransport = false, hasAddress = false, hasAccount = false;
  std::vector<uint8_t> sid;
  bool hasSid = false;
};

// The identity recorded for `handle`.
CallerIdentity CopyCallerIdentity(DmiHandle handle);

// The names (account, then groups) recorded for `handle`, null slots
// left out; empty when it has no entry.
std::vector<std::string> CallerNames(DmiHandle handle);

// Frees every entry still in the table (at detach).
void FreeMATable();

// Frees an entry that is not (or no longer) in the table, with every part.
void FreeMAGroupsEntry(MAGroupsEntry* entry);

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_MA_TABLE_H_
