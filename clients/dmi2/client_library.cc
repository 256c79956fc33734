// Load and unload of the client front end, and the state its exports
// share.
//
// The loader cannot be told that a shared object failed to initialise, so
// a failed attach is recorded instead: the library stays loaded, its
// registrations answer CLERR_NOT_INITIALIZED and DmiAttachStatus reports
// why to a loader that checks it; one line on the standard error names the
// file that could not be loaded and why.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "clients/dmi2/client_state.h"
#include "clients/dmi2/tamsel_binding.h"
#include "dmi/coldra.h"
#include "platform/os/module.h"

namespace coldra {

constinit platform::CriticalSection g_listenLock;
constinit platform::CriticalSection g_stateLock;
HandleTable* g_handles = nullptr;
DmiNodeAddress* g_defaultNode = nullptr;
DmiIndicationCallbacks g_callbacks = {};
DmiTransport* g_localTransport = nullptr;

namespace {

// The default node of an application that registers without naming one:
// local RPC to the service provider's own process.
constexpr char kDefaultAddress[] = "";
constexpr char kDefaultRpc[] = "dce";
constexpr char kDefaultTransport[] = "ncalrpc";
constexpr char kLocalTransportName[] = "local";

uint32_t g_attachStatus = CLERR_NOT_INITIALIZED;

uint32_t clientLibraryInit(std::string* problem) NO_THREAD_SAFETY_ANALYSIS {
  uint32_t status = TamselBind(problem);
  if (status != 0) return status;
  (void)TransportListLoad();  // a library without transports still loads
  uint32_t ignored;
  g_localTransport = FindTransport(kLocalTransportName, &ignored);
  g_handles = new (std::nothrow) HandleTable();
  if (g_handles == nullptr) return DMIERR_OUT_OF_MEMORY;
  g_defaultNode = DmiNewNodeAddress(kDefaultAddress, kDefaultRpc, kDefaultTransport,
                                    DmiGetSysMemDsc(nullptr), &status);
  return status;
}

void clientLibraryShutdown() NO_THREAD_SAFETY_ANALYSIS {
  // No transport's unregister is called: the process is going away.
  if (g_defaultNode != nullptr) DmiFreeNodeAddress(g_defaultNode, DmiGetSysMemDsc(nullptr));
  g_defaultNode = nullptr;
  delete g_handles;
  g_handles = nullptr;
  g_localTransport = nullptr;
  TransportListFree();
  TamselUnbind();
}

__attribute__((constructor)) void coldraAttach() {
  std::string problem = "no memory";
  g_attachStatus = clientLibraryInit(&problem);
  if (g_attachStatus == 0) return;
  clientLibraryShutdown();
  // As a loader names the library a program cannot start without.
  std::fprintf(stderr, "libColdra.so: not attached (status 0x%" PRIX32 "): %s\n", g_attachStatus,
               problem.c_str());
}

__attribute__((destructor)) void coldraDetach() {
  clientLibraryShutdown();
  g_attachStatus = CLERR_NOT_INITIALIZED;
}

}  // namespace

bool IsNamedString(const DmiString* s, std::string_view* text) {
  if (s == nullptr || s->size == 0 || s->body == nullptr || s->body[0] == '\0') return false;
  *text = std::string_view(s->body, strnlen(s->body, s->size));
  return true;
}

uint32_t HandleSlot(DmiHandle handle, uint32_t slot, DmiHandle* transportHandle,
                    DmiTransport** transport, MipEntry* entry) {
  platform::CriticalSectionGuard state(g_stateLock);
  const DmiClientHandle* record = g_handles != nullptr ? g_handles->Find(handle) : nullptr;
  if (record == nullptr) return DMIERR_ILLEGAL_HANDLE;
  *transportHandle = record->transportHandle;
  *transport = record->transport;
  *entry = record->transport->entries->slot[slot];
  return *entry != nullptr ? 0 : CLERR_NOT_PROVIDED;
}

}  // namespace coldra

DMI_EXPORT uint32_t DmiAttachStatus() { return coldra::g_attachStatus; }
