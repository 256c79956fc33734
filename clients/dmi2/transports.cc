/*
 * Holds the process's transport records and binds each one on first use. TransportListLoad builds
 * the list from the client configuration key, falling back to the built-ins when that adds none.
 * Lookups go through TransportAt and FindTransport, and EnsureTransportBound loads a record's
 * module and fills its entry table under g_bindLock. TransportListFree unbinds every record and
 * frees the list. The vector holds unique_ptrs, so a record's address stays put while the list
 * grows.
 */
#include "clients/dmi2/transports.h"

#include <new>
#include <vector>

#include "base/thread_annotations.h"
#include "clients/dmi2/library_search.h"
#include "common/remoting_config.h"
#include "platform/os/sync.h"
#include "platform/os/text.h"

namespace coldra {
namespace {

// The version this library asks a module for, and the highest it accepts.
constexpr uint16_t kAskMajor = 2;
constexpr uint16_t kAskMinor = 2;

// constinit makes the lock constant-initialised, so it is ready before any dynamic initialiser of
// the library runs.
constinit platform::CriticalSection g_bindLock;

// Written by TransportListLoad and TransportListFree only, which run at
// load and unload when no other thread is in the library.
std::vector<std::unique_ptr<DmiTransport>>* g_transports = nullptr;

// Any major below 2, or 2.0 to 2.2: 1.9 passes, while 2.3 and 3.0 do not.
bool versionAccepted(uint16_t major, uint16_t minor) {
  return major < 2 || (major == 2 && minor <= 2);
}

// Strictly below the asked 2.2, e.g. 2.1 or 1.5; a module that fails while reporting 2.2 or higher
// is not asked again.
bool versionBelowAsked(uint16_t major, uint16_t minor) {
  return major < kAskMajor || (major == kAskMajor && minor < kAskMinor);
}

void unbindTransport(DmiTransport* t) EXCLUSIVE_LOCKS_REQUIRED(g_bindLock) {
  // The record holds its own reference to the module, so "still loaded"
  // is that reference: nothing else can drop it.
  t->module.Close();
  t->entries.reset();
  t->bound = false;
  t->listening = false;
}

uint32_t bindTransport(DmiTransport* t) EXCLUSIVE_LOCKS_REQUIRED(g_bindLock) {
  t->entries.reset(new (std::nothrow) MipEntryTable{});
  if (t->entries == nullptr) return DMIERR_OUT_OF_MEMORY;
  uint32_t status = 0;
  std::string path = TransportModulePath(t->moduleFile);
  if (!path.empty()) t->module = platform::Module::Load(path);
  auto getInfo = t->module.loaded() ? t->module.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol) : nullptr;
  if (!t->module.loaded()) {
    status = CLERR_MODULE_NOT_LOADED;
  } else if (getInfo == nullptr) {
    status = CLERR_BAD_TRANSPORT;
  } else {
    // In-out: they carry the asked version in and the module's version back.
    uint16_t major = kAskMajor, minor = kAskMinor;
    status = getInfo(t->name.c_str(), &major, &minor, t->entries.get());
    // One retry at the lower version the module wrote, into the same table: a first call that
    // fails writing 2.1 is followed by a call asking for 2.1.
    if (status != 0 && versionBelowAsked(major, minor)) {
      status = getInfo(t->name.c_str(), &major, &minor, t->entries.get());
    }
    // A success that reports a version not accepted, such as 2.3, still fails.
    if (status == 0 && !versionAccepted(major, minor)) status = CLERR_BAD_TRANSPORT;
    if (status == 0) {
      t->major = major;
      t->minor = minor;
    }
  }
  // Every failure unbinds, so the next EnsureTransportBound starts again from loading the module.
  if (status != 0) unbindTransport(t);
  return status;
}

// Adds one transport; false when it cannot be added.
bool addTransport(const char* name, const char* moduleFile) {
  // Covers allocating the record, its strings and the vector's growth; on bad_alloc the unique_ptr
  // frees the partial record.
  try {
    auto t = std::make_unique<DmiTransport>();
    t->name = name;
    t->moduleFile = moduleFile;
    g_transports->push_back(std::move(t));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool isCfgText(const CfgString* s) {
  return s != nullptr && s->size != 0 && s->text != nullptr && s->text[0] != '\0';
}

// The client key's transports; the number added.
uint32_t addConfiguredTransports() {
  CfgKey root = 0;
  if (CfgOpenRootKey(kCfgClientRoot, &root) != kCfgOk) return 0;
  uint32_t added = 0;
  CfgStringList* types = nullptr;
  if (CfgListRemotingTypes(root, &types) == kCfgOk && types != nullptr) {
    for (uint32_t i = 0; i < types->count; ++i) {
      if (!isCfgText(types->items[i])) continue;
      CfgString* module = nullptr;
      // A type is skipped when it has no module value or that value is empty.
      if (CfgGetRemotingModule(root, types->items[i], &module) == kCfgOk && isCfgText(module)) {
        if (addTransport(types->items[i]->text, module->text)) ++added;
      }
      CfgFreeString(module);
    }
  }
  CfgFreeStringList(types);
  CfgCloseKey(root);
  return added;
}

}  // namespace

std::string TransportModulePath(std::string_view moduleFile) {
  // Keeps only what follows the last forward or back slash: a folder path ending in Marrisk.DLL
  // becomes Marrisk.DLL, and "a/.." becomes "..", which the next check refuses.
  size_t slash = moduleFile.find_last_of("/\\");
  if (slash != std::string_view::npos) moduleFile.remove_prefix(slash + 1);
  if (moduleFile.empty() || moduleFile == "." || moduleFile == "..") return {};
  if (moduleFile.find('\0') != std::string_view::npos) return {};
  return FindSystemLibrary(moduleFile);
}

uint32_t TransportListLoad() {
  g_transports = new (std::nothrow) std::vector<std::unique_ptr<DmiTransport>>();
  if (g_transports == nullptr) return CLERR_NOT_INITIALIZED;
  // The built-ins are used only when configuration added none; they are never merged with
  // configured transports.
  if (addConfiguredTransports() == 0) {
    for (const BuiltinTransport& b : kBuiltinTransports) addTransport(b.name, b.moduleFile);
  }
  return g_transports->empty() ? CLERR_NO_TRANSPORT : 0;
}

void TransportListFree() {
  if (g_transports == nullptr) return;
  {
    platform::CriticalSectionGuard bind(g_bindLock);
    for (auto& t : *g_transports) unbindTransport(t.get());
  }
  delete g_transports;
  g_transports = nullptr;
}

uint32_t TransportCount() {
  return g_transports != nullptr ? static_cast<uint32_t>(g_transports->size()) : 0;
}

DmiTransport* TransportAt(uint32_t index) {
  return index < TransportCount() ? (*g_transports)[index].get() : nullptr;
}

DmiTransport* FindTransport(std::string_view name, uint32_t* status) {
  for (uint32_t i = 0; i < TransportCount(); ++i) {
    DmiTransport* t = TransportAt(i);
    if (platform::EqualsNoCase(t->name, name)) {
      *status = 0;
      return t;
    }
  }
  *status = CLERR_BAD_NODE;
  return nullptr;
}

DmiTransport* FindAndBindTransport(std::string_view name, uint32_t* status) {
  DmiTransport* t = FindTransport(name, status);
  if (t == nullptr) return nullptr;
  *status = EnsureTransportBound(t);
  return *status == 0 ? t : nullptr;
}

uint32_t EnsureTransportBound(DmiTransport* transport) {
  if (transport == nullptr) return CLERR_BAD_NODE;
  platform::CriticalSectionGuard bind(g_bindLock);
  // Checked under the lock, so a thread arriving while another binds waits and then sees bound
  // instead of loading again.
  if (transport->bound) return 0;
  uint32_t status = bindTransport(transport);
  if (status == 0) transport->bound = true;
  return status;
}

}  // namespace coldra
