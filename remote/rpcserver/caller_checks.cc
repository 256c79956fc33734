/*
 * Decides whether a remote caller may connect and whether it may use a handle, and records the
 * caller's identity with the security provider after it registers. Each check gives its passing
 * answer at once when remote security is off in Settings. The address and authentication queries
 * of call_identity feed the checks. RegisterMAGroups builds an MAGroupsEntry in the system
 * descriptor, fills it step by step until the first failed status, and hands it to the provider's
 * insert function, which UnregisterMAGroups undoes by handle. Provider functions are looked up by
 * ordinal on each call, and a missing one counts as a failure.
 */
#include "remote/rpcserver/caller_checks.h"

#include <cstring>
#include <string>
#include <vector>

#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/ma_groups_entry.h"
#include "dmi/secure_provider.h"
#include "platform/os/account.h"
#include "platform/os/text.h"
#include "remote/rpcserver/call_identity.h"
#include "remote/rpcserver/ma_groups_record.h"
#include "remote/rpcserver/provider_binding.h"
#include "remote/rpcserver/security_settings.h"

namespace ruddock {
namespace {

using platform::rpc::RpcBinding;

DmiMemDsc* Sys() { return DmiGetSysMemDsc(nullptr); }


// The principal as NUL-terminated UCS-2 text through the system descriptor.
char16_t* WidePrincipal(const std::string& principal) {
  const std::u16string wide = platform::U16FromUtf8(principal);
  const size_t bytes = 2 * wide.size() + 2;
  auto* p = static_cast<char16_t*>(DmiAlloc(static_cast<uint32_t>(bytes), Sys(), nullptr));
  if (p != nullptr) std::memcpy(p, wide.c_str(), bytes);
  return p;
}

// Names and SID of the caller: the kernel's word on it over ncalrpc, the
// account Windows NT authentication verified over TCP; null names when the
// runtime cannot identify it.
DmiStringList* CallerGroups(const RpcBinding* binding, DmiOctetString** sid, bool* failed) {
  platform::rpc::CallerIdentity who;
  if (platform::rpc::RpcServerInqCallerIdentity(binding, &who) != platform::rpc::kRpcOk) return nullptr;
  // The primary group comes first and is not repeated: gid 100 with groups {100, 20} gives {100,
  // 20}.
  std::vector<uint32_t> gids{who.gid};
  for (uint32_t g : who.groups) {
    if (g != who.gid) gids.push_back(g);
  }
  const auto names = platform::CallerAccountNames(who.uid, gids, Settings().adminGroup);
  uint32_t st = 0;
  DmiStringList* list = DmiNewStringList(static_cast<uint32_t>(names.size()), Sys(), &st);
  // Stops at the first failed allocation; a name the lookup could not resolve leaves its slot as
  // the list was created.
  for (size_t i = 0; list != nullptr && i < names.size() && st == 0; ++i) {
    if (names[i]) list->list[i] = DmiNewString(names[i]->c_str(), Sys(), &st);
  }
  const std::vector<uint8_t> sidBytes = platform::SidToBytes(platform::SidOfUser(who.uid));
  if (st == 0) *sid = DmiNewOctetString(static_cast<uint32_t>(sidBytes.size()), sidBytes.data(), Sys(), &st);
  // A failure in a name or the SID frees the list and sets *failed, which tells it apart from the
  // null returned when the runtime cannot identify the caller.
  if (st != 0) {
    (void)DmiFreeStringList(list, Sys());
    *failed = true;
    return nullptr;
  }
  return list;
}

}  // namespace

uint32_t CheckClientConnectLevel(const RpcBinding* binding) {
  if (!Settings().remoteSecurity) return 0;
  CallerAddress caller;
  // A binding that cannot be examined is refused before the local or level tests.
  if (QueryCallerAddress(binding, &caller) != 0) return dmirpc::RPCERR_OTHER;
  if (IsLocalProtseq(caller.protseq)) return 0;
  AuthInfo auth;
  // Any nonzero status refuses the caller, including the one for an unauthenticated call.
  if (QueryAuthInfo(binding, &auth) != 0) return DMIERR_INSUFFICIENT_PRIVILEGES;
  return auth.level < Settings().minLevel ? DMIERR_INSUFFICIENT_PRIVILEGES : 0;
}

bool CheckClientCredentials(const RpcBinding* binding, DmiHandle handle) {
  if (!Settings().remoteSecurity) return true;
  AuthInfo auth;
  // Unlike admission, ncalrpc callers get no exemption here: every caller needs the level and the
  // provider's check.
  if (QueryAuthInfo(binding, &auth) != 0 || auth.level < Settings().minLevel) return false;
  auto verify = ProviderFn<VerifyCredentialsFn>(kOrdinalVerifyCredentials);
  if (verify == nullptr) return false;
  const std::u16string wide = platform::U16FromUtf8(auth.principal);
  return verify(handle, wide.c_str(), Settings().isNT ? 1 : 0) != 0;
}

uint32_t RegisterMAGroups(const RpcBinding* binding, DmiHandle handle) {
  if (!Settings().remoteSecurity) return 0;
  uint32_t st = 0;
  auto* entry = static_cast<MAGroupsEntry*>(DmiAlloc(sizeof(MAGroupsEntry), Sys(), &st));
  if (entry == nullptr) return st != 0 ? st : DMIERR_OUT_OF_MEMORY;
  // Zeroed so the fields not yet set are null when FreeMAGroupsEntry releases a partly filled
  // entry at one of the exits below.
  std::memset(entry, 0, sizeof(*entry));
  entry->handle = handle;
  CallerAddress caller;
  if (QueryCallerAddress(binding, &caller) != 0 || caller.protseq.empty()) {
    FreeMAGroupsEntry(entry);
    return dmirpc::RPCERR_OTHER;
  }
  entry->rpc = DmiNewString("DCE", Sys(), &st);
  if (st == 0) entry->transport = DmiNewString(caller.protseq.c_str(), Sys(), &st);
  if (st == 0) entry->address = DmiNewString(caller.netaddr.c_str(), Sys(), &st);
  AuthInfo auth;
  // A failed authentication query or an empty principal is not an error; the entry just has no
  // principal.
  if (st == 0 && QueryAuthInfo(binding, &auth) == 0 && !auth.principal.empty()) {
    entry->principal = WidePrincipal(auth.principal);
    if (entry->principal == nullptr) st = DMIERR_OUT_OF_MEMORY;
  }
  bool failed = false;
  // A null list without *failed (caller not identifiable) still lets the entry be inserted.
  if (st == 0) entry->names = CallerGroups(binding, &entry->sid, &failed);
  auto insert = ProviderFn<InsertMAGroupsIntoTableFn>(kOrdinalInsertMAGroupsIntoTable);
  // An insert result of 0 means the provider did not take the entry, so it is freed here; after a
  // successful insert it is not freed.
  if (st != 0 || failed || insert == nullptr || insert(entry) == 0) {
    FreeMAGroupsEntry(entry);
    return DMIERR_OUT_OF_MEMORY;
  }
  return 0;
}

uint32_t UnregisterMAGroups(DmiHandle handle) {
  if (!Settings().remoteSecurity) return 0;
  auto remove = ProviderFn<DeleteMAGroupsFromTableFn>(kOrdinalDeleteMAGroupsFromTable);
  // A missing provider function and a provider failure both report out of memory.
  return remove != nullptr && remove(handle) != 0 ? 0 : DMIERR_OUT_OF_MEMORY;
}

}  // namespace ruddock
