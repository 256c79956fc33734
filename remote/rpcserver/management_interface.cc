/*
 * Serves the management interface: register, unregister, and the numbered DMI calls, each passed
 * to the security provider's function of the same name. Every manager first waits at the
 * forwarding gate (AwaitForwarding) and checks the caller. It then decodes the arguments into
 * memory from the call descriptor and runs the provider function with that descriptor made the
 * thread's current one. Results and status go back through Finish. Guarded turns stray exceptions
 * into an out-of-memory answer, and BuildProcedures pairs each procedure with its manager for
 * ManagementInterface. SetCallDescriptor stores the descriptor that every call reads.
 */
#include "remote/rpcserver/management_interface.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/export_guard.h"
#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_memory.h"
#include "dmi/audit_record.h"
#include "dmi/local_api.h"
#include "dmi/secure_provider.h"
#include "platform/os/file.h"
#include "platform/os/user_access.h"
#include "platform/os/win32_error.h"
#include "platform/rpc/rpc.h"
#include "remote/rpcserver/call_identity.h"
#include "remote/rpcserver/caller_checks.h"
#include "remote/rpcserver/monitor_gate.h"
#include "remote/rpcserver/own_component_guard.h"
#include "remote/rpcserver/provider_binding.h"
#include "remote/rpcserver/registrations.h"
#include "remote/rpcserver/security_settings.h"
#include "remote/rpcserver/security_trace.h"

namespace ruddock {
namespace {

using namespace platform::rpc;
using dmirpc::DmiRpcArgs;

// File types in DmiFileDataInfo: a name the server reads for the caller (2, 6) and the text that
// replaces it (3, 7).
constexpr uint32_t kFileName = 2;
constexpr uint32_t kFileText = 3;
constexpr uint32_t kGroupFileName = 6;
constexpr uint32_t kGroupFileText = 7;
// ReadServerFiles's two install answers: 0x201 when the open is refused for access, 0x20D for any
// other open, size or read failure.
constexpr uint32_t kInstallIllFormed = 0x201;
constexpr uint32_t kInstallFileError = 0x20D;

// Read by every call and stored by SetCallDescriptor; it is atomic so that calls on other threads
// see the store.
std::atomic<DmiMemDsc*> g_callDsc{nullptr};

// The RPC memory descriptor as the calling thread's current one, for the
// guard's life.
class ThreadDescriptor {
 public:
  // The same exchange runs again in the destructor with dsc_, so the second swap puts back what
  // the first one replaced. Without the exchange entry point, the thread's descriptor is never
  // touched.
  ThreadDescriptor() : exchange_(ProviderFn<SlExchangeThreadMemDscFn>(kOrdinalSlExchangeThreadMemDsc)) {
    dsc_ = g_callDsc.load();
    if (exchange_ != nullptr) (void)exchange_(&dsc_);
  }
  ~ThreadDescriptor() {
    if (exchange_ != nullptr) (void)exchange_(&dsc_);
  }
  ThreadDescriptor(const ThreadDescriptor&) = delete;
  ThreadDescriptor& operator=(const ThreadDescriptor&) = delete;

 private:
  SlExchangeThreadMemDscFn exchange_;
  DmiMemDsc* dsc_;
};

template <typename Fn>
Fn Provider(uint32_t ordinal) {
  return ProviderFn<Fn>(ordinal);
}
// The entry point is looked up on every call; a provider that lacks it is not called, and the
// answer is DMIERR_SP_INACTIVE.
#define RUDDOCK_CALL(ordinal, name, ...)                               \
  [&]() -> uint32_t {                                                  \
    auto fn = Provider<name##Fn>(ordinal);                             \
    return fn == nullptr ? DMIERR_SP_INACTIVE : fn(__VA_ARGS__);       \
  }()

// The provider's function of procedure `opnum` with the call's records.
uint32_t CallProvider(uint16_t opnum, DmiRpcArgs& a) {
  const DmiHandle h = a.handle;
  switch (opnum) {
    case dmirpc::kOpGetVersion:
      return RUDDOCK_CALL(202, DmiGetVersion, h, &a.outSpecLevel, &a.outDescription, &a.outFileTypes);
    case dmirpc::kOpGetConfig:
      return RUDDOCK_CALL(203, DmiGetConfig, h, &a.outLanguage);
    case dmirpc::kOpSetConfig:
      return RUDDOCK_CALL(204, DmiSetConfig, h, a.language);
    case dmirpc::kOpListComponents:
      return RUDDOCK_CALL(205, DmiListComponents, h, a.requestMode, a.maxCount, a.getPragma, a.getDescription,
                          a.compId, &a.outComponents);
    case dmirpc::kOpListComponentsByClass:
      return RUDDOCK_CALL(206, DmiListComponentsByClass, h, a.requestMode, a.maxCount, a.getPragma,
                          a.getDescription, a.compId, a.className, a.keyList, &a.outComponents);
    case dmirpc::kOpListLanguages:
      return RUDDOCK_CALL(207, DmiListLanguages, h, a.maxCount, a.compId, &a.outStrings);
    case dmirpc::kOpListClassNames:
      return RUDDOCK_CALL(208, DmiListClassNames, h, a.maxCount, a.compId, &a.outClassNames);
    case dmirpc::kOpListGroups:
      return RUDDOCK_CALL(209, DmiListGroups, h, a.requestMode, a.maxCount, a.getPragma, a.getDescription,
                          a.compId, a.groupId, &a.outGroups);
    case dmirpc::kOpListAttributes:
      return RUDDOCK_CALL(210, DmiListAttributes, h, a.requestMode, a.maxCount, a.getPragma, a.getDescription,
                          a.compId, a.groupId, a.attribId, &a.outAttributes);
    case dmirpc::kOpAddComponent:
      return RUDDOCK_CALL(211, DmiAddComponent, h, a.fileData, &a.outCompId, &a.outStrings);
    case dmirpc::kOpAddLanguage:
      return RUDDOCK_CALL(212, DmiAddLanguage, h, a.fileData, a.compId, &a.outStrings);
    case dmirpc::kOpAddGroup:
      return RUDDOCK_CALL(213, DmiAddGroup, h, a.fileData, a.compId, &a.outGroupId, &a.outStrings);
    case dmirpc::kOpDeleteComponent:
      return RUDDOCK_CALL(214, DmiDeleteComponent, h, a.compId);
    case dmirpc::kOpDeleteLanguage:
      return RUDDOCK_CALL(215, DmiDeleteLanguage, h, a.language, a.compId);
    case dmirpc::kOpDeleteGroup:
      return RUDDOCK_CALL(216, DmiDeleteGroup, h, a.compId, a.groupId);
    case dmirpc::kOpAddRow:
      return RUDDOCK_CALL(217, DmiAddRow, h, a.rowData);
    case dmirpc::kOpDeleteRow:
      return RUDDOCK_CALL(218, DmiDeleteRow, h, a.rowData);
    case dmirpc::kOpGetAttribute:
      return RUDDOCK_CALL(219, DmiGetAttribute, h, a.compId, a.groupId, a.attribId, a.keyList, &a.outValue);
    case dmirpc::kOpSetAttribute:
      return RUDDOCK_CALL(221, DmiSetAttribute, h, a.compId, a.groupId, a.attribId, a.keyList, a.setMode,
                          a.value);
    case dmirpc::kOpGetMultiple:
      return RUDDOCK_CALL(220, DmiGetMultiple, h, a.rowRequests, &a.outRows);
    case dmirpc::kOpSetMultiple:
      return RUDDOCK_CALL(222, DmiSetMultiple, h, a.setMode, a.rows);
    // Any opnum outside this switch, including register and unregister, is answered
    // DMIERR_SP_INACTIVE.
    default:
      return DMIERR_SP_INACTIVE;
  }
}
#undef RUDDOCK_CALL

// Replaces files named by types 2 and 6 with their text (types 3 and 7),
// read as the ncalrpc caller's account; 0 or the status to answer.
uint32_t ReadServerFiles(RpcCall& call, DmiFileDataList* files) {
  // No list means nothing to read, which counts as success.
  if (files == nullptr || files->list == nullptr) return 0;
  for (uint32_t i = 0; i < files->size; ++i) {
    DmiFileDataInfo& f = files->list[i];
    // Entries that already carry text pass through unchanged, so a list with only text entries
    // never reaches the identity check.
    if (f.fileType != kFileName && f.fileType != kGroupFileName) continue;
    CallerIdentity who;
    // Names are read only over the local sequence and with the caller's identity known. Over any
    // other sequence, or when the identity cannot be read, the whole call is answered
    // DMIERR_FILE_TYPE_NOT_SUPPORTED.
    if (!IsLocalProtseq(call.protseq()) || RpcServerInqCallerIdentity(call.binding(), &who) != kRpcOk) {
      return DMIERR_FILE_TYPE_NOT_SUPPORTED;
    }
    const DmiOctetString* name = f.fileData;
    // The name is taken at its stated size and trailing NULs are stripped; for example, "a.mif\0"
    // with size 6 opens "a.mif".
    std::string path = name != nullptr && name->body != nullptr ? std::string(name->body, name->size) : "";
    while (!path.empty() && path.back() == '\0') path.pop_back();
    // The open is made for the uid taken from the caller's identity.
    platform::UniqueFile in(platform::OpenFileForUser(path, who.uid));
    if (!in.valid()) {
      return platform::LastError() == platform::kErrorAccessDenied ? kInstallIllFormed : kInstallFileError;
    }
    const int64_t size = platform::FileSize(in.get());
    // An oversized file is refused before any allocation; a negative size means the size could not
    // be read.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxServerFileBytes) return kInstallFileError;
    RpcStatus st = kRpcOk;
    // Allocated from the runtime's call memory, two bytes larger than the text. Earlier entries
    // keep their replacements when a later entry fails.
    auto* body = static_cast<char*>(RpcSmAllocate(static_cast<size_t>(size) + 2, &st));
    auto* text = static_cast<DmiOctetString*>(RpcSmAllocate(sizeof(DmiOctetString), &st));
    if (body == nullptr || text == nullptr) return DMIERR_OUT_OF_MEMORY;
    // A short read counts as a file error, the same as a failed one.
    if (platform::FileRead(in.get(), body, static_cast<size_t>(size)) != size) return kInstallFileError;
    text->size = static_cast<uint32_t>(size);
    text->body = body;
    f.fileData = text;
    // 2 becomes 3 and 6 becomes 7, so the provider sees only text.
    f.fileType = f.fileType == kFileName ? kFileText : kGroupFileText;
  }
  return 0;
}

// Decodes the in parameters into call memory; false (and *fault) when the
// stub's records are malformed.
bool DecodeArgs(const dmirpc::DmiRpcProcedure& proc, std::span<NdrValue> args, DmiRpcArgs* a, RpcStatus* fault) {
  *fault = dmirpc::DecodeIn(proc, args, g_callDsc.load(), a);
  // Arguments are decoded into memory from the same descriptor that ThreadDescriptor makes current
  // during the provider call.
  return *fault == kRpcOk;
}

RpcStatus Finish(RpcCall& call, const dmirpc::DmiRpcProcedure& proc, const DmiRpcArgs& a,
                 std::span<NdrValue> args, NdrValue* result, uint32_t status) {
  // Out parameters are encoded into the call's arena before the status is set. An encoding failure
  // is returned as a fault, and no status reaches the caller.
  RpcStatus rc = dmirpc::EncodeOut(proc, a, &call.arena(), args);
  if (rc != kRpcOk) return rc;
  result->u = status;
  return kRpcOk;
}

// Answers a guarded change the caller may not make: 523, nothing of the
// call's results, and the refusal handed to the provider's audit as its
// own refusals are.
RpcStatus Refuse(RpcCall& call, const dmirpc::DmiRpcProcedure& proc, DmiHandle handle, const GuardedChange& change,
                 std::span<NdrValue> args, NdrValue* result) {
  // The refusal is audited with the guarded change's command and ids, and with status
  // DMIERR_INSUFFICIENT_PRIVILEGES.
  auto audit = ProviderFn<CallLoggingAndIndicationFn>(kOrdinalCallLoggingAndIndication);
  if (audit != nullptr) {
    (void)audit(handle, change.auditCommand, DMIERR_INSUFFICIENT_PRIVILEGES, change.compId, change.groupId,
                change.attrId, nullptr, nullptr);
  }
  return Finish(call, proc, DmiRpcArgs{}, args, result, DMIERR_INSUFFICIENT_PRIVILEGES);
}

// Register decodes no in parameters, so its checks work on the binding alone. A slot for the
// connection is reserved before the provider is asked. It is committed only when both the
// provider's register and RegisterMAGroups succeed; any failure releases it, and a failure in
// RegisterMAGroups also unregisters the new handle.
RpcStatus DceDmiRegister(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  const auto& proc = dmirpc::MgmtProcedures()[dmirpc::kOpRegister];
  DmiRpcArgs a;
  uint32_t status = AwaitForwarding();
  if (status != 0) return Finish(call, proc, a, args, result, status);
  status = CheckClientConnectLevel(call.binding());
  if (status != 0) return Finish(call, proc, a, args, result, status);
  DmiHandle handle = 0;
  // A failed reservation is answered out of memory without asking the provider.
  if (!ReserveRegistration(call.connection())) {
    status = DMIERR_OUT_OF_MEMORY;
  } else {
    {
      ThreadDescriptor guard;
      auto reg = ProviderFn<DmiRegisterFn>(kOrdinalDmiRegister);
      status = reg != nullptr ? reg(&handle) : DMIERR_SP_INACTIVE;
    }
    if (status == 0) {
      status = RegisterMAGroups(call.binding(), handle);
      if (status != 0) {
        ThreadDescriptor guard;
        auto unreg = ProviderFn<DmiUnregisterFn>(kOrdinalDmiUnregister);
        if (unreg != nullptr) (void)unreg(handle);
      } else {
        TraceRpcSession(call.binding(), handle);
      }
    }
    if (status == 0) {
      CommitRegistration(call.connection(), handle);
    } else {
      ReleaseReservation(call.connection());
    }
  }
  auto audit = ProviderFn<CallLoggingAndIndicationFn>(kOrdinalCallLoggingAndIndication);
  // Every outcome past the two checks is audited. handle is whatever the provider issued, even
  // when RegisterMAGroups then failed, or 0 if none was issued.
  if (audit != nullptr) (void)audit(handle, kAuditDmiRegister, status, 0, 0, 0, nullptr, nullptr);
  // The caller receives the handle only on success.
  a.outHandle = status == 0 ? handle : 0;
  return Finish(call, proc, a, args, result, status);
}

RpcStatus DceDmiUnregister(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  const auto& proc = dmirpc::MgmtProcedures()[dmirpc::kOpUnregister];
  DmiRpcArgs a;
  if (const uint32_t held = AwaitForwarding(); held != 0) return Finish(call, proc, a, args, result, held);
  RpcStatus fault = kRpcOk;
  if (!DecodeArgs(proc, args, &a, &fault)) return fault;
  // The caller's credentials are checked against the handle before the provider sees it; a
  // mismatch is answered DMIERR_ILLEGAL_HANDLE.
  if (!CheckClientCredentials(call.binding(), a.handle)) {
    return Finish(call, proc, a, args, result, DMIERR_ILLEGAL_HANDLE);
  }
  uint32_t status;
  {
    ThreadDescriptor guard;
    auto unreg = ProviderFn<DmiUnregisterFn>(kOrdinalDmiUnregister);
    status = unreg != nullptr ? unreg(a.handle) : DMIERR_SP_INACTIVE;
  }
  // MA groups and the connection's registration are dropped only after the provider accepts the
  // unregister; a failed unregister keeps both.
  if (status == 0) {
    (void)UnregisterMAGroups(a.handle);
    ForgetRegistration(a.handle);
  }
  return Finish(call, proc, a, args, result, status);
}

// Procedures 2 to 22.
RpcStatus DceDmiCall(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  const uint16_t opnum = call.opnum();
  const auto& proc = dmirpc::MgmtProcedures()[opnum];
  DmiRpcArgs a;
  if (const uint32_t held = AwaitForwarding(); held != 0) return Finish(call, proc, a, args, result, held);
  RpcStatus fault = kRpcOk;
  if (!DecodeArgs(proc, args, &a, &fault)) return fault;
  if (!CheckClientCredentials(call.binding(), a.handle)) {
    // Answered with empty arguments, so nothing that was decoded is encoded back.
    return Finish(call, proc, DmiRpcArgs{}, args, result, DMIERR_ILLEGAL_HANDLE);
  }
  // With remote security off no policy decides who changes the groups a
  // condition reads: the guard does.
  const bool conditionGuard = !Settings().remoteSecurity;
  // ChangesOwnComponent is tried first and fills change. The condition-group check runs only with
  // the guard on. The caller's right is asked only when one of them matched.
  GuardedChange change;
  if ((ChangesOwnComponent(opnum, a, &change) || (conditionGuard && ChangesConditionGroup(opnum, a, &change))) &&
      !CallerMayMakeGuardedChanges(call.binding())) {
    return Refuse(call, proc, a.handle, change, args, result);
  }
  uint32_t status = 0;
  // Only the three install procedures carry file data that may name server files.
  if (opnum == dmirpc::kOpAddComponent || opnum == dmirpc::kOpAddLanguage || opnum == dmirpc::kOpAddGroup) {
    status = ReadServerFiles(call, a.fileData);
  }
  if (status == 0) {
    ThreadDescriptor guard;
    status = CallProvider(opnum, a);
  }
  // A group's class is known once it is installed: one of a condition
  // class installed by a caller who may not is removed again.
  if (status == 0 && conditionGuard && opnum == dmirpc::kOpAddGroup && IsConditionGroup(a.compId, a.outGroupId) &&
      !CallerMayMakeGuardedChanges(call.binding())) {
    // A new group's id, and so its class, is known only from the provider's result, so this check
    // runs after the install. The undo deletes exactly that group with the caller's handle.
    DmiRpcArgs undo;
    undo.handle = a.handle;
    undo.compId = a.compId;
    undo.groupId = a.outGroupId;
    uint32_t undone;
    {
      ThreadDescriptor guard;
      undone = CallProvider(dmirpc::kOpDeleteGroup, undo);
    }
    // A failed undo is only logged; the caller is refused either way.
    if (undone != 0) {
      std::fprintf(stderr, "Ruddock: group %u of component %u, installed by a caller who may not, stays (%u)\n",
                   a.outGroupId, a.compId, undone);
    }
    // The refusal carries the installed group's ids, so the audit names the group even when the
    // undo failed.
    return Refuse(call, proc, a.handle, {kAuditDmiAddGroup, a.compId, a.outGroupId, 0}, args, result);
  }
  return Finish(call, proc, a, args, result, status);
}

// A manager routine whose exception (an allocation that failed on the way
// to a decision) is answered 516 instead of ending the process; a reply
// that cannot be built then either is a fault. The runtime's own
// exceptions go on to the runtime, which answers them with their fault.
template <RpcManagerFn Manager>
RpcStatus Guarded(RpcCall& call, std::span<NdrValue> args, NdrValue* result) {
  // Any exception other than the runtime's leaves the try. A fresh DMIERR_OUT_OF_MEMORY answer
  // with empty arguments is then built outside it.
  try {
    return Manager(call, args, result);
  } catch (const RpcException&) {
    throw;  // the runtime's own: it answers with the fault
  } catch (...) {
  }
  // If building that answer also throws, GuardedEntry returns kRpcOutOfMemory, which goes to the
  // runtime as the call's fault.
  return base::GuardedEntry<RpcStatus>(kRpcOutOfMemory, [&] {
    return Finish(call, dmirpc::MgmtProcedures()[call.opnum()], DmiRpcArgs{}, args, result,
                  DMIERR_OUT_OF_MEMORY);
  });
}

// Index i of the array is opnum i. Register and unregister get their own managers, and every other
// opnum gets DceDmiCall. Each procedure returns one unsigned 32-bit value.
std::array<RpcProcedure, dmirpc::kMgmtProcedureCount> BuildProcedures() {
  std::array<RpcProcedure, dmirpc::kMgmtProcedureCount> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& p = dmirpc::MgmtProcedures()[i];
    RpcManagerFn manager = i == dmirpc::kOpRegister     ? Guarded<DceDmiRegister>
                           : i == dmirpc::kOpUnregister ? Guarded<DceDmiUnregister>
                                                        : Guarded<DceDmiCall>;
    out[i] = {p.name, p.params, &kNdrU32, manager, nullptr};
  }
  return out;
}

}  // namespace

const RpcInterface& ManagementInterface() {
  // Both statics are initialised once on first use, even when the first calls race. The procedure
  // array is built before the interface that is given it.
  static const auto procedures = BuildProcedures();
  static const RpcInterface iface = {dmirpc::MgmtInterfaceId(), procedures, RunDownConnection};
  return iface;
}

// Every call that starts after this store decodes into dsc and makes it the thread's current
// descriptor.
void SetCallDescriptor(DmiMemDsc* dsc) { g_callDsc.store(dsc); }

}  // namespace ruddock
