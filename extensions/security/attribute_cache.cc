/*
 * Caches the attribute ids and access modes of one (component, group) pair at a time. A lookup
 * that hits under the lock returns the shared list. A miss reads the attributes through the local
 * API with the lock released, then stores the result as the single cached entry, replacing
 * whatever was there. Forgetting by component or freeing empties the cache.
 */
#include "extensions/security/attribute_cache.h"

#include <mutex>
#include <new>

#include "datatypes/dmi_records.h"
#include "extensions/security/class_table.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/provider_state.h"

namespace varnel {
namespace {

std::mutex g_lock;
DmiId g_compId = 0;
DmiId g_groupId = 0;
VARNEL_STATE_OBJECT AttributeAccessList g_list;

}  // namespace

uint32_t GroupAttributes(DmiId compId, DmiId groupId, AttributeAccessList* list) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // A null g_list marks an empty cache, so ids (0, 0) cannot hit before a read has stored
    // something.
    if (g_list && g_compId == compId && g_groupId == groupId) {
      *list = g_list;
      return 0;
    }
  }
  // The read runs unlocked, so two callers missing the same group may both read it; the last one
  // to store wins.
  DmiAttributeList* attributes = nullptr;
  const uint32_t status = LocalCall<210, DmiListAttributesFn>(
      State().ownHandle, uint32_t{kDmiRequestFirst}, 0u, DmiBoolean{0}, DmiBoolean{0}, compId,
      groupId, 0u, &attributes);
  // The default-language status counts as success.
  uint32_t result = status == 0 || status == DMIERR_DEFAULT_LANGUAGE_RETURNED ? 0 : status;
  if (result == 0) {
    try {
      auto read = std::shared_ptr<std::vector<AttributeAccess>>(new std::vector<AttributeAccess>());
      if (attributes != nullptr && attributes->list != nullptr) {
        for (uint32_t i = 0; i < attributes->size; ++i) {
          read->push_back({attributes->list[i].id, attributes->list[i].access});
        }
      }
      *list = read;
      std::lock_guard<std::mutex> hold(g_lock);
      g_compId = compId;
      g_groupId = groupId;
      g_list = std::move(read);
    } catch (const std::bad_alloc&) {
      result = DMIERR_OUT_OF_MEMORY;
    }
  }
  // The reply is freed on every path, including a failed call and bad_alloc.
  DmiFreeAttributeList(attributes, ResultDsc());
  return result;
}

void ForgetAttributeCache(DmiId compId) {
  std::lock_guard<std::mutex> hold(g_lock);
  // A different component's list is kept; only the matching one is dropped.
  if (g_compId != compId) return;
  g_compId = g_groupId = 0;
  g_list.reset();
}

void FreeAttributeCache() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_compId = g_groupId = 0;
  g_list.reset();
}

}  // namespace varnel
