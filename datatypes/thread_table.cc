// The per-thread descriptor table: 16 descriptor slots per thread, made on
// the thread's first DmiSetMemDsc from the library's internal pool and held
// in one thread-specific storage key. The key's destructor gives a table
// back to the pool when its thread exits; the library deletes the key at
// unload and destroys the pool, which takes the tables of threads still
// running with it.
#include <threads.h>

#include <cstring>

#include "datatypes/dmi_memory.h"
#include "datatypes/library_internal.h"
#include "platform/os/module.h"

namespace tamsel {
namespace {

struct DmiThreadDscTable {
  DmiMemDsc* slots[kDmiThreadDscSlots];
};

// Written only while the library attaches and detaches, when no other
// thread calls into it.
tss_t g_tableKey;
bool g_tableKeyValid = false;

DmiThreadDscTable* CurrentTable() { return static_cast<DmiThreadDscTable*>(tss_get(g_tableKey)); }

// The key's destructor: runs at thread exit with the thread's table, after
// the key's value has been cleared.
void FreeThreadDscTable(void* table) { DmiPoolFree(table, g_internalPool); }

// Makes the calling thread's table; null with the status when it cannot be
// allocated (516) or stored (0x806).
DmiThreadDscTable* InitThreadDscTable(uint32_t* status) {
  auto* table = static_cast<DmiThreadDscTable*>(
      DmiPoolAlloc(sizeof(DmiThreadDscTable), g_internalPool, status));
  if (table == nullptr) return nullptr;
  std::memset(table, 0, sizeof(DmiThreadDscTable));
  if (tss_set(g_tableKey, table) != thrd_success) {
    DmiPoolFree(table, g_internalPool);
    *status = CLERR_NO_THREAD_TABLE;
    return nullptr;
  }
  return table;
}

}  // namespace

bool ThreadTableStorageCreate() {
  g_tableKeyValid = tss_create(&g_tableKey, FreeThreadDscTable) == thrd_success;
  return g_tableKeyValid;
}

void ThreadTableStorageDelete() {
  if (!g_tableKeyValid) return;
  g_tableKeyValid = false;
  tss_delete(g_tableKey);
}

}  // namespace tamsel

DMI_EXPORT uint32_t DmiSetMemDsc(DmiMemDsc* dsc, uint32_t index) {
  if (index >= kDmiThreadDscSlots) return CLERR_BAD_DESCRIPTOR_SLOT;
  if (!tamsel::g_tableKeyValid) return CLERR_NO_THREAD_TABLE;
  tamsel::DmiThreadDscTable* table = tamsel::CurrentTable();
  if (table == nullptr) {
    uint32_t rc = DMIERR_NO_ERROR;
    table = tamsel::InitThreadDscTable(&rc);
    if (table == nullptr) return rc;
  }
  table->slots[index] = dsc;
  return DMIERR_NO_ERROR;
}

DMI_EXPORT DmiMemDsc* DmiGetMemDsc(uint32_t index, uint32_t* status) {
  uint32_t rc = DMIERR_NO_ERROR;
  DmiMemDsc* dsc = nullptr;
  if (index >= kDmiThreadDscSlots) {
    rc = CLERR_BAD_DESCRIPTOR_SLOT;
  } else if (!tamsel::g_tableKeyValid) {
    rc = CLERR_NO_THREAD_TABLE;
  } else if (tamsel::DmiThreadDscTable* table = tamsel::CurrentTable(); table != nullptr) {
    dsc = table->slots[index];
  }
  tamsel::SetStatus(status, rc);
  return dsc;
}
