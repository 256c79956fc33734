// The default node, the application's indication callbacks with the eight
// forwarders that transports call, and indication listening.
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "clients/dmi2/client_state.h"
#include "common/remoting_transports.h"
#include "dmi/coldra.h"
#include "platform/os/module.h"

using coldra::DmiTransport;

namespace {

// Forwarder k reads slot k of the callback table under the state lock and
// calls it after the lock; an empty slot is answered 0.
template <auto kMember, typename... A>
uint32_t forward(A... args) {
  // The type is the member's own function-pointer type, copied so that the call below runs without
  // the lock.
  std::remove_reference_t<decltype(coldra::g_callbacks.*kMember)> fn;
  {
    platform::CriticalSectionGuard state(coldra::g_stateLock);
    // Because only the pointer is read under g_stateLock, an application callback may itself call
    // DmiSetIndicationCallbacks without deadlocking.
    fn = coldra::g_callbacks.*kMember;
  }
  // The transport sees success for an indication that no application callback handles.
  return fn != nullptr ? fn(args...) : 0;
}

uint32_t DmiDeliverEventThunk(DmiHandle handle, DmiNodeAddress* sender, DmiString* language,
                              DmiId compId, DmiTimestamp* timestamp, DmiMultiRowData* rowData) {
  return forward<&DmiIndicationCallbacks::deliverEvent>(handle, sender, language, compId, timestamp,
                                                        rowData);
}
uint32_t DmiComponentAddedThunk(DmiHandle handle, DmiNodeAddress* sender, DmiComponentInfo* info) {
  return forward<&DmiIndicationCallbacks::componentAdded>(handle, sender, info);
}
uint32_t DmiComponentDeletedThunk(DmiHandle handle, DmiNodeAddress* sender, DmiId compId) {
  return forward<&DmiIndicationCallbacks::componentDeleted>(handle, sender, compId);
}
uint32_t DmiLanguageAddedThunk(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                               DmiString* language) {
  return forward<&DmiIndicationCallbacks::languageAdded>(handle, sender, compId, language);
}
uint32_t DmiLanguageDeletedThunk(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                 DmiString* language) {
  return forward<&DmiIndicationCallbacks::languageDeleted>(handle, sender, compId, language);
}
uint32_t DmiGroupAddedThunk(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                            DmiGroupInfo* info) {
  return forward<&DmiIndicationCallbacks::groupAdded>(handle, sender, compId, info);
}
uint32_t DmiGroupDeletedThunk(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                              DmiId groupId) {
  return forward<&DmiIndicationCallbacks::groupDeleted>(handle, sender, compId, groupId);
}
uint32_t DmiSubscriptionNoticeThunk(DmiHandle handle, DmiNodeAddress* sender, DmiBoolean expired,
                                    DmiRowData* rowData) {
  return forward<&DmiIndicationCallbacks::subscriptionNotice>(handle, sender, expired, rowData);
}

// A transport's name as the listen slots take it, valid while `t` lives.
DmiString nameString(DmiTransport* t) {
  // The size counts the terminator, so "dce" gives size 4; the body points into t->name, so the
  // string must not outlive `t` or a change of its name.
  return DmiString{static_cast<uint32_t>(t->name.size() + 1), t->name.data()};
}

// The "Transports" of the client Remoting subkey of `t`'s type, as a list
// of counted strings that borrows the texts of `config`.
struct ConfiguredAddresses {
  // Owned by this object and freed in its destructor; `strings` borrows its texts, so the list
  // built here is only good while this object lives.
  CfgStringList* config = nullptr;
  std::vector<DmiString> strings;
  std::vector<DmiString*> pointers;
  // Points at `pointers`, which listenOnTransport keeps alive by holding this object across the
  // listen call.
  DmiStringList list{};
  ~ConfiguredAddresses() { CfgFreeStringList(config); }

  // Null when the value does not exist (or cannot be read).
  DmiStringList* Read(DmiTransport* t) {
    CfgKey root = 0;
    // Failing to open the root key counts as no configured value.
    if (CfgOpenRootKey(kCfgClientRoot, &root) != kCfgOk) return nullptr;
    CfgString type{static_cast<uint32_t>(t->name.size() + 1), t->name.data()};
    uint32_t status = CfgGetRemotingTransports(root, &type, &config);
    // The key is closed before the result is looked at, so every path past a successful open
    // closes it.
    CfgCloseKey(root);
    if (status != kCfgOk || config == nullptr) return nullptr;
    try {
      // The addresses in `pointers` are taken only after `strings` is full, so no later growth can
      // move them.
      strings.reserve(config->count);
      for (uint32_t i = 0; i < config->count; ++i) {
        strings.push_back(DmiString{config->items[i]->size, config->items[i]->text});
      }
      for (DmiString& s : strings) pointers.push_back(&s);
    } catch (const std::bad_alloc&) {
      // Running out of memory is treated like a missing value: the listen slot then gets null
      // addresses.
      return nullptr;
    }
    list = DmiStringList{static_cast<uint32_t>(pointers.size()), pointers.data()};
    return &list;
  }
};

uint32_t listenOnTransport(DmiTransport* t, DmiStringList* addresses)
    EXCLUSIVE_LOCKS_REQUIRED(coldra::g_listenLock) {
  // A transport that is already listening gets CLERR_ALREADY_LISTENING, and its slot is not called
  // again.
  if (t->listening) return CLERR_ALREADY_LISTENING;
  MipEntry entry = t->entries->slot[kMipIndicationListen];
  if (entry == nullptr) return CLERR_NOT_PROVIDED;
  DmiString name = nameString(t);
  ConfiguredAddresses configured;
  // The configuration is read only when the caller gave no addresses, and it may still give null.
  if (addresses == nullptr) addresses = configured.Read(t);
  uint32_t status;
  // A 2.0 listen slot takes no address list, so any addresses are dropped; versions below 2.0, and
  // 2.1 and 2.2, get the list (1.5 takes this second form); anything above 2.2, such as 2.3 or
  // 3.0, gets CLERR_NOT_PROVIDED without a call.
  if (t->major == 2 && t->minor == 0) {
    status = reinterpret_cast<MipIndicationListen20Fn>(entry)(&name, &coldra::g_forwarders);
  } else if (t->major < 2 || (t->major == 2 && t->minor <= 2)) {
    status =
        reinterpret_cast<MipIndicationListenFn>(entry)(&name, addresses, &coldra::g_forwarders);
  } else {
    status = CLERR_NOT_PROVIDED;
  }
  // `listening` changes only on success, under the listen lock the caller holds.
  if (status == 0) t->listening = true;
  return status;
}

uint32_t stopListeningOnTransport(DmiTransport* t) EXCLUSIVE_LOCKS_REQUIRED(coldra::g_listenLock) {
  // Stopping a transport that is not listening succeeds without a call.
  if (!t->listening) return 0;
  auto stop = t->Slot<MipStopIndicationListeningFn>(kMipStopIndicationListening);
  if (stop == nullptr) return CLERR_NOT_PROVIDED;
  DmiString name = nameString(t);
  uint32_t status = stop(&name);
  // The flag stays set when stopping fails, so the stop can be tried again.
  if (status == 0) t->listening = false;
  return status;
}

}  // namespace

namespace coldra {

// Positional initialisation: the order must match the member order of DmiIndicationCallbacks, or a
// transport's indication would reach the wrong application callback.
DmiIndicationCallbacks g_forwarders = {
    DmiDeliverEventThunk,  DmiComponentAddedThunk,     DmiComponentDeletedThunk,
    DmiLanguageAddedThunk, DmiLanguageDeletedThunk,    DmiGroupAddedThunk,
    DmiGroupDeletedThunk,  DmiSubscriptionNoticeThunk,
};

}  // namespace coldra

DMI_EXPORT uint32_t DmiSetDefaultNode(DmiNodeAddress* newNode, DmiNodeAddress** oldNode) {
  std::string_view rpc;
  // The state lock is held across both copies and the swap, so no reader sees a freed default
  // node.
  platform::CriticalSectionGuard state(coldra::g_stateLock);
  // A null default node means the library did not attach.
  if (coldra::g_defaultNode == nullptr) return CLERR_NOT_INITIALIZED;
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  DmiNodeAddress* oldCopy = nullptr;
  DmiNodeAddress* newCopy = nullptr;
  uint32_t status = 0;
  // The copy for the caller is made with a null descriptor and freed the same way on failure; the
  // stored node is duplicated and freed with the system descriptor, as at load.
  if (oldNode != nullptr) status = DmiDupNodeAddress(&oldCopy, coldra::g_defaultNode, nullptr);
  if (status == 0 && newNode != nullptr) {
    // A new node must name an rpc; otherwise CLERR_BAD_NODE, and nothing changes.
    status = coldra::IsNamedString(newNode->rpc, &rpc) ? DmiDupNodeAddress(&newCopy, newNode, sys)
                                                       : CLERR_BAD_NODE;
  }
  // On any failure both copies are freed, and neither the default node nor *oldNode is changed.
  if (status != 0) {
    DmiFreeNodeAddress(oldCopy, nullptr);
    DmiFreeNodeAddress(newCopy, sys);
    return status;
  }
  if (oldNode != nullptr) *oldNode = oldCopy;
  // With a null `newNode` the call only reports the current default: DmiSetDefaultNode(nullptr,
  // &old) returns a copy and changes nothing.
  if (newCopy != nullptr) {
    DmiFreeNodeAddress(coldra::g_defaultNode, sys);
    coldra::g_defaultNode = newCopy;
  }
  return 0;
}

DMI_EXPORT uint32_t DmiSetIndicationCallbacks(DmiIndicationCallbacks* newTable,
                                              DmiIndicationCallbacks* oldTable) {
  platform::CriticalSectionGuard state(coldra::g_stateLock);
  // The old table is copied before it is replaced; with both pointers null the call does nothing
  // and returns 0.
  if (oldTable != nullptr) *oldTable = coldra::g_callbacks;
  // The whole table is replaced at once; each forwarder reads its slot again on the next
  // indication.
  if (newTable != nullptr) coldra::g_callbacks = *newTable;
  return 0;
}

DMI_EXPORT uint32_t DmiIndicationListenExt(DmiString* rpcName, DmiStringList* addresses) {
  // The listen lock is held through binding and listening, which keeps the order of
  // client_state.h: listen lock before bind lock.
  platform::CriticalSectionGuard listen(coldra::g_listenLock);
  std::string_view name;
  // Unlike IsNamedString, this test does not reject an empty text, so an empty name still goes to
  // FindAndBindTransport.
  if (rpcName != nullptr && rpcName->size != 0 && rpcName->body != nullptr) {
    name = std::string_view(rpcName->body, strnlen(rpcName->body, rpcName->size));
    uint32_t status;
    DmiTransport* t = coldra::FindAndBindTransport(name, &status);
    if (t == nullptr) return status;
    return listenOnTransport(t, addresses);
  }
  uint32_t result = 0;
  bool started = false;
  for (uint32_t i = 0; i < coldra::TransportCount(); ++i) {
    DmiTransport* t = coldra::TransportAt(i);
    // A transport that does not bind is skipped, but its status stands as
    // the answer when nothing else was tried: nothing is listening then.
    result = coldra::EnsureTransportBound(t);
    if (result != 0) continue;
    result = listenOnTransport(t, addresses);
    if (result == 0) started = true;
  }
  // If no transport started, the answer is the status of the last transport tried: when A fails to
  // bind and B is already listening, the answer is CLERR_ALREADY_LISTENING.
  return started ? 0 : result;
}

DMI_EXPORT uint32_t DmiStopIndicationListeningExt(DmiString* rpcName) {
  platform::CriticalSectionGuard listen(coldra::g_listenLock);
  if (rpcName != nullptr && rpcName->size != 0 && rpcName->body != nullptr) {
    std::string_view name(rpcName->body, strnlen(rpcName->body, rpcName->size));
    uint32_t status;
    // FindTransport, not FindAndBindTransport: a transport that is not bound is not bound just to
    // be stopped.
    DmiTransport* t = coldra::FindTransport(name, &status);
    if (t == nullptr) return status;
    return stopListeningOnTransport(t);
  }
  uint32_t result = 0;
  bool stopped = false;
  for (uint32_t i = 0; i < coldra::TransportCount(); ++i) {
    // A transport that is not listening answers 0 and counts as stopped, so the answer is 0 when
    // any transport is idle, and also when there are none.
    result = stopListeningOnTransport(coldra::TransportAt(i));
    if (result == 0) stopped = true;
  }
  return stopped ? 0 : result;
}

// Both null: every transport, each with its configured addresses.
DMI_EXPORT uint32_t DmiIndicationListen() { return DmiIndicationListenExt(nullptr, nullptr); }

DMI_EXPORT uint32_t DmiStopIndicationListening() { return DmiStopIndicationListeningExt(nullptr); }
