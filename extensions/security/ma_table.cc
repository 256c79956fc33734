// The MA table and its five exports.
#include "extensions/security/ma_table.h"

#include <cstring>
#include <list>
#include <mutex>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/secure_provider.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/provider_state.h"
#include "extensions/security/strings.h"
#include "platform/os/module.h"

namespace varnel {
namespace {

// An entry and the DMI 1.x management handle of its registration, asked of
// the local API once at insert (0 when it has none).
struct Node {
  // The table owns the entry from insert until DeleteMAGroupsFromTable or FreeMATable frees it
  // with FreeMAGroupsEntry.
  MAGroupsEntry* entry;
  uint32_t mgmtHandle;
};

std::mutex g_lock;
VARNEL_STATE_OBJECT std::list<Node> g_table;  // newest first

// Under g_lock.
std::list<Node>::iterator Find(DmiHandle handle) {
  // The list is ordered newest first, so a handle inserted twice resolves to its latest entry.
  for (auto it = g_table.begin(); it != g_table.end(); ++it) {
    if (it->entry->handle == handle) return it;
  }
  return g_table.end();
}

// `has` records whether the string was present, which tells a missing string apart from an empty
// one.
void CopyOut(const DmiString* s, std::string* text, bool* has) {
  *has = s != nullptr;
  if (s != nullptr) *text = Text(s);
}

}  // namespace

// Frees each part, then the entry itself, through the system memory descriptor.
void FreeMAGroupsEntry(MAGroupsEntry* entry) {
  if (entry == nullptr) return;
  uint32_t status = 0;
  DmiMemDsc* sys = DmiGetSysMemDsc(&status);
  DmiFreeStringList(entry->names, sys);
  if (entry->principal != nullptr) DmiFree(entry->principal, sys);
  DmiFreeString(entry->rpc, sys);
  DmiFreeString(entry->transport, sys);
  DmiFreeString(entry->address, sys);
  DmiFreeOctetString(entry->sid, sys);
  DmiFree(entry, sys);
}

// Copies are made under the lock, so the caller keeps plain strings even after the entry is
// deleted. For an unknown handle, `found` keeps its default.
CallerIdentity CopyCallerIdentity(DmiHandle handle) {
  CallerIdentity id;
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = Find(handle);
  if (it == g_table.end()) return id;
  const MAGroupsEntry* e = it->entry;
  id.found = true;
  id.mgmtHandle = it->mgmtHandle;
  CopyOut(e->rpc, &id.rpc, &id.hasRpc);
  CopyOut(e->transport, &id.transport, &id.hasTransport);
  CopyOut(e->address, &id.address, &id.hasAddress);
  // The account is the first name in the list.
  if (e->names != nullptr && e->names->size > 0 && e->names->list != nullptr) {
    CopyOut(e->names->list[0], &id.account, &id.hasAccount);
  }
  if (e->sid != nullptr) {
    id.hasSid = true;
    if (e->sid->body != nullptr) id.sid.assign(e->sid->body, e->sid->body + e->sid->size);
  }
  return id;
}

// Null strings in the list are skipped.
std::vector<std::string> CallerNames(DmiHandle handle) {
  std::vector<std::string> names;
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = Find(handle);
  if (it == g_table.end()) return names;
  const DmiStringList* list = it->entry->names;
  if (list == nullptr || list->list == nullptr) return names;
  for (uint32_t i = 0; i < list->size; ++i) {
    if (list->list[i] != nullptr) names.push_back(Text(list->list[i]));
  }
  return names;
}

// The table is swapped out under the lock and freed afterwards, so FreeMAGroupsEntry never runs
// while the lock is held.
void FreeMATable() {
  std::list<Node> table;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    table.swap(g_table);
  }
  for (Node& n : table) FreeMAGroupsEntry(n.entry);
}

}  // namespace varnel

using varnel::g_lock;
using varnel::g_table;

// A null entry returns 0 and nothing is stored. Otherwise the table takes the entry and 1 is
// returned.
VARNEL_EXPORT uint32_t InsertMAGroupsIntoTable(MAGroupsEntry* entry) {
  if (entry == nullptr) return 0;
  uint32_t mgmt = 0;
  // The management handle is fetched before the lock is taken. A missing function or a failed
  // lookup stores 0, which GetRpcInfo never matches.
  if (DmiGetMgmtHandleFn fn = varnel::LocalApiMgmtHandleFn(); fn != nullptr) {
    if (fn(entry->handle, &mgmt) != 0) mgmt = 0;
  }
  entry->next = nullptr;
  std::lock_guard<std::mutex> hold(g_lock);
  g_table.push_front(varnel::Node{entry, mgmt});
  return 1;
}

// Returns 1 whether or not the handle was found. The entry is freed outside the lock.
VARNEL_EXPORT uint32_t DeleteMAGroupsFromTable(DmiHandle handle) {
  MAGroupsEntry* entry = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = varnel::Find(handle);
    if (it == g_table.end()) return 1;
    entry = it->entry;
    g_table.erase(it);
  }
  varnel::FreeMAGroupsEntry(entry);
  return 1;
}

// Returns 1 when the principal equals the one recorded for the handle. Two nulls count as a match;
// one null or an unknown handle gives 0.
VARNEL_EXPORT uint32_t VerifyCredentials(DmiHandle handle, const void* principal,
                                         uint32_t isWide) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = varnel::Find(handle);
  if (it == g_table.end()) return 0;
  const char16_t* recorded = it->entry->principal;
  if (recorded == nullptr || principal == nullptr) return recorded == nullptr && principal == nullptr;
  size_t i = 0;
  // Wide principals are compared unit by unit up to a terminator. Narrow ones compare each byte
  // with one recorded unit: "ab" matches a recorded u"ab", but a recorded unit above 255 never
  // matches.
  if (isWide != 0) {
    const auto* caller = static_cast<const char16_t*>(principal);
    for (; recorded[i] != 0 && caller[i] != 0; ++i) {
      if (recorded[i] != caller[i]) return 0;
    }
    return recorded[i] == caller[i];
  }
  const auto* caller = static_cast<const unsigned char*>(principal);
  for (; recorded[i] != 0 && caller[i] != 0; ++i) {
    if (recorded[i] != caller[i]) return 0;
  }
  return recorded[i] == 0 && caller[i] == 0;
}

VARNEL_EXPORT DmiStringList* GetMAGroups(DmiHandle handle) {
  uint32_t status = 0;
  DmiMemDsc* sys = DmiGetSysMemDsc(&status);
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = varnel::Find(handle);
  // The caller gets a copy in the system descriptor and frees it. The result is null for an
  // unknown handle, a null name list, or a failed copy.
  if (it == g_table.end() || it->entry->names == nullptr) return nullptr;
  DmiStringList* copy = nullptr;
  if (DmiDupStringList(&copy, it->entry->names, sys) != 0) return nullptr;
  return copy;
}

VARNEL_EXPORT uint32_t GetRpcInfo(uint32_t key, DmiString** rpcName, DmiString** transport,
                                  DmiString** netAddress, DmiString** account, uint32_t wantSid,
                                  uint32_t* sidLength, void** sidBytes) {
  *rpcName = *transport = *netAddress = *account = nullptr;
  *sidLength = 0;
  *sidBytes = nullptr;
  // All outputs are cleared first. The result is 0 when no entry carries this management handle;
  // otherwise it is 1, even if a copy fails.
  uint32_t status = 0;
  DmiMemDsc* sys = DmiGetSysMemDsc(&status);
  std::lock_guard<std::mutex> hold(g_lock);
  const MAGroupsEntry* e = nullptr;
  for (const varnel::Node& n : g_table) {
    if (n.mgmtHandle != 0 && n.mgmtHandle == key) {
      e = n.entry;
      break;
    }
  }
  if (e == nullptr) return 0;
  if (e->rpc != nullptr) (void)DmiDupString(rpcName, e->rpc, sys);
  if (e->transport != nullptr) (void)DmiDupString(transport, e->transport, sys);
  if (e->address != nullptr) (void)DmiDupString(netAddress, e->address, sys);
  if (e->names != nullptr && e->names->size > 0 && e->names->list != nullptr &&
      e->names->list[0] != nullptr) {
    (void)DmiDupString(account, e->names->list[0], sys);
  }
  // The sid is copied only when asked for and non-empty. If the allocation fails, the sid outputs
  // stay null and 0.
  if (wantSid != 0 && e->sid != nullptr && e->sid->size > 0 && e->sid->body != nullptr) {
    void* bytes = DmiAlloc(e->sid->size, sys, &status);
    if (bytes != nullptr) {
      std::memcpy(bytes, e->sid->body, e->sid->size);
      *sidBytes = bytes;
      *sidLength = e->sid->size;
    }
  }
  return 1;
}
