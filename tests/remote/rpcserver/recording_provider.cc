/*
 * Builds the provider library that the server loads by ordinal. Its exported table maps register,
 * unregister and each management function to wrappers that count the call and pass it on to the
 * same ordinal of a system library. The MAGroups insert, delete and group lookup, the principal
 * check and the audit logging are answered from in-process maps instead. Tests read that state
 * through the rtp functions and arm one-shot failures with them. One mutex guards all of the
 * shared state, and a forwarded call holds it only while it is counted, never while the forwarded
 * function runs.
 */
#include "tests/remote/rpcserver/recording_provider.h"

#include <map>
#include <mutex>
#include <new>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/local_api.h"
#include "dmi/secure_provider.h"
#include "platform/os/module.h"
#include "platform/os/text.h"
#include "remote/rpcserver/ma_groups_record.h"
#include "tests/remote/rpcserver/recording_forwarder.h"

namespace rtp {
namespace {

// Guards every g_ variable below. Count releases it before the forwarded function runs, so a
// forwarded call that re-enters the provider does not deadlock on it.
std::mutex g_mu;
// Appended in call order by RtpCallLogging and read as a copy by Audits.
std::vector<Audit> g_audits;
// The entries RtpInsert accepted, keyed by their handle; they are released through
// FreeMAGroupsEntry by RtpDelete and Reset.
std::map<DmiHandle, MAGroupsEntry*> g_entries;
// Calls per ordinal. Calls' operator[] adds a zero count for an ordinal never seen.
std::map<uint32_t, uint32_t> g_calls;
// One-shot: the insert it refuses clears it.
bool g_refuseInsert = false;
uint32_t g_throwOrdinal = 0;  // 0: none

// The system memory descriptor; RtpGetGroups allocates the copies it hands back to the server from
// it.
DmiMemDsc* Sys() { return DmiGetSysMemDsc(nullptr); }

void* Slapi(uint32_t ordinal) {
  // The function-local static loads the library on the first call only, and C++11 makes that first
  // initialisation thread-safe. The module is kept for the rest of the process.
  static platform::Module* module = new platform::Module(platform::Module::LoadSystemLibrary("ScriptedLocalApi.dll"));
  return module->Ordinal(ordinal);
}

// Counts the call; throws when it was told to.
void Count(uint32_t ordinal) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++g_calls[ordinal];
  // Ordinal 0 never matches, so 0 means disarmed. The flag is cleared before the throw, so only
  // one call throws, and that call has already been counted. For example, after
  // ThrowOnNextCall(205) the first 205 counts 1 and throws, and the second counts 2 and is
  // forwarded.
  if (g_throwOrdinal != 0 && g_throwOrdinal == ordinal) {
    g_throwOrdinal = 0;
    // Thrown while the lock is held; the lock_guard releases it during unwinding.
    throw std::bad_alloc();
  }
}


// A null string or a null body both give "".
std::string Text(const DmiString* s) { return s == nullptr || s->body == nullptr ? "" : std::string(s->body); }

}  // namespace

// Unlike ClearCounts, this also disarms both one-shot failures and frees every recorded entry
// before the map is cleared.
void Reset() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_audits.clear();
  g_calls.clear();
  g_refuseInsert = false;
  g_throwOrdinal = 0;
  for (auto& [h, e] : g_entries) ruddock::FreeMAGroupsEntry(e);
  g_entries.clear();
}

void ClearCounts() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_audits.clear();
  g_calls.clear();
}

// Returns a copy taken under the lock, so callers never see a vector being appended to.
std::vector<Audit> Audits() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_audits;
}

// Copies the entry into a caller-owned Entry, so the test keeps no pointer into an entry that a
// later delete or Reset frees.
std::optional<Entry> EntryOf(DmiHandle handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_entries.find(handle);
  if (it == g_entries.end()) return std::nullopt;
  const MAGroupsEntry* e = it->second;
  Entry out;
  out.hasPrincipal = e->principal != nullptr;
  if (e->principal != nullptr) out.principal = platform::Utf8FromU16(e->principal);
  out.hasNames = e->names != nullptr;
  // A null list leaves names empty with hasNames false. A null element becomes nullopt, which
  // keeps the positions of the other names intact.
  for (uint32_t i = 0; e->names != nullptr && i < e->names->size; ++i) {
    const DmiString* n = e->names->list[i];
    out.names.push_back(n == nullptr ? std::nullopt : std::optional<std::string>(Text(n)));
  }
  out.rpc = Text(e->rpc);
  out.transport = Text(e->transport);
  out.address = Text(e->address);
  // The SID is copied as its raw bytes; its size field gives the length.
  if (e->sid != nullptr) out.sid.assign(e->sid->body, e->sid->body + e->sid->size);
  return out;
}

void RefuseNextInsert() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_refuseInsert = true;
}

void ThrowOnNextCall(uint32_t ordinal) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_throwOrdinal = ordinal;
}

// operator[] makes an unseen ordinal read as 0.
uint32_t Calls(uint32_t ordinal) {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_calls[ordinal];
}

}  // namespace rtp

namespace {

using namespace rtp;

// Removes the parentheses around a macro's argument list: RTP_ARGS args expands (a, b) to a, b.
#define RTP_ARGS(...) __VA_ARGS__

// Written out separately because it takes a pointer where the other functions take a handle.
uint32_t RtpDmiRegister(DmiHandle* handle) {
  Count(200);
  return reinterpret_cast<DmiRegisterFn>(Slapi(200))(handle);
}
uint32_t RtpDmiUnregister(DmiHandle handle) {
  Count(201);
  return reinterpret_cast<DmiUnregisterFn>(Slapi(201))(handle);
}
// For each management function this defines Rtp<name> with the DMI_WITH_HANDLE parameters, counts
// the ordinal and calls <name>Fn at the same ordinal, passing handle first and then the remaining
// arguments.
#define RTP_FORWARD(ordinal, name, params, args)                                      \
  uint32_t Rtp##name DMI_WITH_HANDLE(params) {                                         \
    Count(ordinal);                                                                    \
    return reinterpret_cast<name##Fn>(Slapi(ordinal))(handle, RTP_ARGS args);          \
  }
// Expands RTP_FORWARD once for each entry of DMI_MANAGEMENT_FUNCTIONS.
DMI_MANAGEMENT_FUNCTIONS(RTP_FORWARD)
#undef RTP_FORWARD

uint32_t RtpCallLogging(DmiHandle handle, uint32_t command, uint32_t status, uint32_t, uint32_t, uint32_t,
                        DmiString*, DmiString*) {
  // Only the handle, command and status are kept; the remaining arguments are ignored, and the
  // call always reports 0.
  std::lock_guard<std::mutex> lock(g_mu);
  g_audits.push_back({handle, command, status});
  return 0;
}

// Returns 1 whether or not an entry existed for the handle.
uint32_t RtpDelete(DmiHandle handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_entries.find(handle);
  if (it != g_entries.end()) {
    ruddock::FreeMAGroupsEntry(it->second);
    g_entries.erase(it);
  }
  return 1;
}

// The caller owns the returned list, which is allocated from the system descriptor. The result is
// null when there is no entry for the handle or the entry has no names. The duplication's status
// is discarded, and copy starts out null.
DmiStringList* RtpGetGroups(DmiHandle handle) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_entries.find(handle);
  if (it == g_entries.end() || it->second->names == nullptr) return nullptr;
  DmiStringList* copy = nullptr;
  (void)DmiDupStringList(&copy, it->second->names, Sys());
  return copy;
}

// On success the entry pointer is stored and the map owns it from then on. A refused insert
// returns 0 and does not store it.
uint32_t RtpInsert(MAGroupsEntry* entry) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_refuseInsert) {
    g_refuseInsert = false;
    return 0;
  }
  g_entries[entry->handle] = entry;
  return 1;
}

// Returns 0 for an unknown handle and for any narrow principal. Otherwise the recorded principal
// and the given one are compared as UTF-16 strings.
uint32_t RtpVerify(DmiHandle handle, const void* principal, uint32_t isWide) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_entries.find(handle);
  if (it == g_entries.end() || isWide == 0) return 0;
  const char16_t* recorded = it->second->principal;
  const auto* given = static_cast<const char16_t*>(principal);
  // When either side is null, the result is 1 only if both are null.
  if (recorded == nullptr || given == nullptr) return recorded == given;
  return std::u16string(recorded) == std::u16string(given) ? 1 : 0;
}

// Forwarded without counting and without taking the lock.
uint32_t RtpExchange(DmiMemDsc** dsc) {
  return reinterpret_cast<SlExchangeThreadMemDscFn>(Slapi(290))(dsc);
}

// One table row: the ordinal, the stringised function name and the function's address.
#define RTP_ORDINAL(n, fn) platform::OrdinalEntry{n, #fn, reinterpret_cast<void*>(&fn)}
// The trailing comma lets the expansions follow one another inside the initialiser list.
#define RTP_MANAGEMENT_ORDINAL(ordinal, name, params, args) RTP_ORDINAL(ordinal, Rtp##name),

// The all-null row ends the table.
const platform::OrdinalEntry kEntries[] = {
    RTP_ORDINAL(200, RtpDmiRegister),
    RTP_ORDINAL(201, RtpDmiUnregister),
    DMI_MANAGEMENT_FUNCTIONS(RTP_MANAGEMENT_ORDINAL)
    RTP_ORDINAL(223, RtpCallLogging),
    RTP_ORDINAL(224, RtpDelete),
    RTP_ORDINAL(225, RtpGetGroups),
    RTP_ORDINAL(228, RtpInsert),
    RTP_ORDINAL(232, RtpVerify),
    RTP_ORDINAL(290, RtpExchange),
    RTP_ORDINAL(500, RtpStartUpIndicationForwarder),
    RTP_ORDINAL(501, RtpShutDownIndicationForwarder),
    RTP_ORDINAL(502, RtpStartForwardingIndication),
    RTP_ORDINAL(503, RtpStopForwardingIndication),
    platform::OrdinalEntry{0, nullptr, nullptr},
};
// The count leaves out that terminator: an array of N+1 rows reports N.
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

// The exported symbol through which the loader finds the ordinal table.
DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
