// The DMI 2.0 client functions the mapper's DMI side calls, as one table of
// function pointers. The program fills it from the client front end
// "Coldra.dll", loaded at run time from the program's library directory and
// bound by ordinal (never linked: the process keeps the one data library
// the front end loads beside it); tests fill it with their own service
// provider.
//
// Ownership: what the functions return is the callee's allocation, freed
// by the caller with the matching DmiFree* through the default descriptor.
// Thread-safety: the table is filled once before use and only read after.
#ifndef MAPPER_DMI_DMI_CLIENT_CALLS_H_
#define MAPPER_DMI_DMI_CLIENT_CALLS_H_

#include <cstdint>
#include <string>

#include "dmi/dmi_api.h"
#include "platform/os/module.h"

using DmiSetDefaultNodeFn = uint32_t (*)(DmiNodeAddress* newNode, DmiNodeAddress** oldNode);
using DmiSetIndicationCallbacksFn = uint32_t (*)(DmiIndicationCallbacks* newTable,
                                                 DmiIndicationCallbacks* oldTable);
using DmiListenFn = uint32_t (*)();
using DmiRegisterCiFn = uint32_t (*)(DmiRegisterInfo* info, DmiHandle* handle,
                                     DmiString** dmiSpecLevel);
using DmiUnregisterCiFn = uint32_t (*)(DmiHandle handle);
using DmiOriginateEventFn = uint32_t (*)(uint32_t compId, DmiString* language,
                                         DmiTimestamp* timestamp, DmiMultiRowData* rowData);

struct DmiClientCalls {
  DmiRegisterFn Register = nullptr;                                    // 200
  DmiUnregisterFn Unregister = nullptr;                                // 201
  DmiListComponentsFn ListComponents = nullptr;                        // 205
  DmiListComponentsByClassFn ListComponentsByClass = nullptr;          // 206
  DmiListClassNamesFn ListClassNames = nullptr;                        // 208
  DmiListGroupsFn ListGroups = nullptr;                                // 209
  DmiListAttributesFn ListAttributes = nullptr;                        // 210
  DmiAddComponentFn AddComponent = nullptr;                            // 211
  DmiAddGroupFn AddGroup = nullptr;                                    // 213
  DmiDeleteComponentFn DeleteComponent = nullptr;                      // 214
  DmiAddRowFn AddRow = nullptr;                                        // 217
  DmiDeleteRowFn DeleteRow = nullptr;                                  // 218
  DmiGetAttributeFn GetAttribute = nullptr;                            // 219
  DmiGetMultipleFn GetMultiple = nullptr;                              // 220
  DmiSetDefaultNodeFn SetDefaultNode = nullptr;                        // 251
  DmiSetIndicationCallbacksFn SetIndicationCallbacks = nullptr;        // 252
  DmiListenFn IndicationListen = nullptr;                              // 253
  DmiListenFn StopIndicationListening = nullptr;                       // 254
  DmiRegisterCiFn RegisterCi = nullptr;                                // 260
  DmiUnregisterCiFn UnregisterCi = nullptr;                            // 261
  DmiOriginateEventFn OriginateEvent = nullptr;                        // 262
};

// The system name of the front end.
inline constexpr char kColdraLibrary[] = "Coldra.dll";

// The front end, loaded and bound; unloaded when the binding goes.
class CColdraBinding {
 public:
  // Loads kColdraLibrary from the library directory and binds every entry.
  // False, with the reason in *why, when the library cannot be loaded, did
  // not attach, or lacks an ordinal; the table is then all null.
  bool Bind(std::string* why);
  [[nodiscard]] const DmiClientCalls& Calls() const { return calls_; }

 private:
  platform::Module module_;
  DmiClientCalls calls_;
};

#endif  // MAPPER_DMI_DMI_CLIENT_CALLS_H_
