// Registration and the management functions: each checks the handle, reads
// its transport's slot under the state lock, and calls the slot after the
// lock with the transport's own handle in place of the application's.
#include "clients/dmi2/client_state.h"
#include "dmi/coldra.h"
#include "platform/os/module.h"
#include "platform/os/text.h"

using coldra::DmiTransport;

namespace {

// 11 is the length of "SECURE_DCE" plus its terminator.
constexpr char kSecureTransportNames[][11] = {"DCE", "SECURE_DCE"};

// A transport of version exactly 2.2 named "DCE" or "SECURE_DCE".
bool isSecureTransport(const DmiTransport* t) {
  if (t->major != 2 || t->minor != 2) return false;
  for (const char* name : kSecureTransportNames) {
    // The match ignores case, so a transport named "dce" of version 2.2 counts as secure.
    if (platform::EqualsNoCase(t->name, name)) return true;
  }
  return false;
}

// The registration's transport, bound; null and the status on failure.
DmiTransport* registrationTransport(DmiNodeAddress* node, uint32_t* status) {
  std::string_view rpc;
  // A null node, or one whose rpc is absent or empty, gets CLERR_BAD_NODE before any transport is
  // looked up.
  if (node == nullptr || !coldra::IsNamedString(node->rpc, &rpc)) {
    *status = CLERR_BAD_NODE;
    return nullptr;
  }
  return coldra::FindAndBindTransport(rpc, status);
}

// Records the registration that the transport made, or undoes it.
uint32_t recordRegistration(DmiTransport* t, DmiHandle transportHandle, DmiHandle* handle) {
  uint32_t status;
  {
    platform::CriticalSectionGuard state(coldra::g_stateLock);
    // g_handles is null when attach failed; then the transport's registration is undone as well.
    status = coldra::g_handles == nullptr ? CLERR_NOT_INITIALIZED
                                          : coldra::g_handles->Add(transportHandle, t, handle);
  }
  // A registration that cannot be given an id is unregistered at the transport so that it does not
  // stay open there; the unregister status is ignored and the first failure is returned.
  if (status != 0) {
    auto unregister = t->Slot<MipUnregisterFn>(kMipUnregister);
    if (unregister != nullptr) (void)unregister(transportHandle);
  }
  return status;
}

}  // namespace

DMI_EXPORT uint32_t DmiRemoteRegister(DmiHandle* handle, DmiNodeAddress* node) {
  // Checked before the transport registers: a registration it made could
  // not be handed out.
  if (handle == nullptr) return DMIERR_ILL_FORMED_COMMAND;
  uint32_t status;
  DmiTransport* t = registrationTransport(node, &status);
  if (t == nullptr) return status;
  auto registerFn = t->Slot<MipRemoteRegisterFn>(kMipRemoteRegister);
  if (registerFn == nullptr) return CLERR_NOT_PROVIDED;
  DmiHandle transportHandle = 0;
  // The transport writes its own handle here; the application only ever receives the table id.
  status = registerFn(&transportHandle, node);
  if (status != 0) return status;
  return recordRegistration(t, transportHandle, handle);
}

DMI_EXPORT uint32_t DmiRemoteRegisterEx(DmiHandle* handle, DmiNodeAddress* node,
                                        DmiSecurityInfo* securityInfo) {
  if (handle == nullptr) return DMIERR_ILL_FORMED_COMMAND;
  uint32_t status;
  DmiTransport* t = registrationTransport(node, &status);
  if (t == nullptr) return status;
  DmiHandle transportHandle = 0;
  // Only 2.2 transports named DCE or SECURE_DCE take security information, through their own slot.
  if (isSecureTransport(t)) {
    auto registerFn = t->Slot<MipRemoteRegisterSecureFn>(kMipRemoteRegisterSecure);
    if (registerFn == nullptr) return CLERR_NOT_PROVIDED;
    status = registerFn(&transportHandle, node, securityInfo);
  } else {
    auto registerFn = t->Slot<MipRemoteRegisterFn>(kMipRemoteRegister);
    // Any other transport refuses security information with CLERR_NOT_PROVIDED before registering,
    // rather than ignoring it.
    if (registerFn == nullptr || securityInfo != nullptr) return CLERR_NOT_PROVIDED;
    status = registerFn(&transportHandle, node);
  }
  if (status != 0) return status;
  return recordRegistration(t, transportHandle, handle);
}

DMI_EXPORT uint32_t DmiRegister(DmiHandle* handle) {
  if (handle == nullptr) return DMIERR_ILL_FORMED_COMMAND;
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  DmiNodeAddress* node = nullptr;
  uint32_t status;
  {
    platform::CriticalSectionGuard state(coldra::g_stateLock);
    // The default node is copied under the lock, and registration runs on the copy after the lock
    // is released, so a concurrent DmiSetDefaultNode cannot free the node in use.
    status = coldra::g_defaultNode != nullptr ? DmiDupNodeAddress(&node, coldra::g_defaultNode, sys)
                                              : CLERR_NOT_INITIALIZED;
  }
  if (status != 0) return status;
  status = DmiRemoteRegister(handle, node);
  // The copy is freed whatever the registration answered.
  DmiFreeNodeAddress(node, sys);
  return status;
}

DMI_EXPORT uint32_t DmiUnregister(DmiHandle handle) {
  DmiHandle transportHandle = 0;
  DmiTransport* t = nullptr;
  MipEntry entry = nullptr;
  uint32_t status = coldra::HandleSlot(handle, kMipUnregister, &transportHandle, &t, &entry);
  if (status != 0) return status;
  status = reinterpret_cast<MipUnregisterFn>(entry)(transportHandle);
  // The id is dropped on success and also when the service provider is inactive; any other failure
  // leaves it live so the call can be repeated.
  if (status == 0 || status == DMIERR_SP_INACTIVE) {
    platform::CriticalSectionGuard state(coldra::g_stateLock);
    coldra::g_handles->Remove(handle);
  }
  return status;
}

DMI_EXPORT uint32_t DmiGetSecurityInfo(DmiHandle handle, DmiSecurityInfo** info) {
  // 0 is refused at once; the table never issues it.
  if (handle == 0) return DMIERR_ILLEGAL_HANDLE;
  DmiHandle transportHandle = 0;
  DmiTransport* t = nullptr;
  MipEntry entry = nullptr;
  uint32_t status = coldra::HandleSlot(handle, kMipGetSecurityInfo, &transportHandle, &t, &entry);
  if (status != 0) return status;
  // A slot that is filled still answers CLERR_NOT_PROVIDED unless the transport is secure.
  if (!isSecureTransport(t)) return CLERR_NOT_PROVIDED;
  return reinterpret_cast<MipGetSecurityInfoFn>(entry)(transportHandle, info);
}

// Puts the transport's handle first: arguments (a, b) become (transportHandle, a, b).
#define COLDRA_WITH_TRANSPORT_HANDLE_(...) (transportHandle, __VA_ARGS__)
// Each generated function maps its ordinal to a slot, swaps the application's id for the
// transport's handle, and calls the slot after HandleSlot has released the lock.
#define COLDRA_MANAGEMENT_(ordinal, name, params, args)                                      \
  DMI_EXPORT uint32_t name DMI_WITH_HANDLE(params) {                                         \
    DmiHandle transportHandle = 0;                                                           \
    DmiTransport* t = nullptr;                                                               \
    MipEntry entry = nullptr;                                                                \
    uint32_t status =                                                                        \
        coldra::HandleSlot(handle, MipSlotOfOrdinal(ordinal), &transportHandle, &t, &entry); \
    if (status != 0) return status;                                                          \
    return reinterpret_cast<name##Fn>(entry) COLDRA_WITH_TRANSPORT_HANDLE_ args;             \
  }
// Expands the macro once for each management function in the list, giving one export for each.
DMI_MANAGEMENT_FUNCTIONS(COLDRA_MANAGEMENT_)
