// What the toolbox and the mapping records ask of the mapper's other parts:
// the management-application client (key ids and data types of DMI group
// classes), the group view parser (the key ids of the class being parsed),
// and the WMI event sinks of a group with the services their asynchronous
// calls run on. Those parts implement these interfaces; tests give fakes.
#ifndef MAPPER_CORE_TOOLBOX_LINKS_H_
#define MAPPER_CORE_TOOLBOX_LINKS_H_

#include <cstdint>

#include "datatypes/dmi_types.h"
#include "platform/com/unknown.h"

class CDmiStringValue;

// The DMI side's knowledge of installed group classes. Thread-safety: as
// the implementation's.
class CDmiClassInfo {
 public:
  virtual ~CDmiClassInfo() = default;
  // The attribute's DmiDataType in the class, 0 when unknown.
  virtual uint32_t GetAttributeTypeByClass(const CDmiStringValue& groupClass, uint32_t aid) = 0;
  // A new list (the caller's, freed with DmiFreeAttributeIds through the
  // default descriptor) of the class's key ids; null when the class is
  // unknown.
  virtual DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue& groupClass) = 0;
};

// The group view class being parsed.
class CGroupViewKeys {
 public:
  virtual ~CGroupViewKeys() = default;
  // A new list (as above) of its key DmiAids; null when it has none.
  virtual DmiAttributeIds* GetKeyIds() = 0;
};

// The part of the WMI services that ends a subscription.
class IWmiAsyncCalls : public platform::IUnknown {
 public:
  // {b4c0d2a6-1e3f-4a57-8c69-2d0e1f3a4b5c}
  static constexpr platform::IID kIid = {
      0xb4c0d2a6, 0x1e3f, 0x4a57, {0x8c, 0x69, 0x2d, 0x0e, 0x1f, 0x3a, 0x4b, 0x5c}};
  virtual platform::HRESULT CancelAsyncCall(platform::IUnknown* sink) = 0;
};

// An event sink of a group: a COM object whose creator's reference the
// GroupInfo holds, with the services its asynchronous call runs on.
class IGroupEventSink : public platform::IUnknown {
 public:
  // {5d7e9f10-2a3b-4c5d-9e6f-708192a3b4c5}
  static constexpr platform::IID kIid = {
      0x5d7e9f10, 0x2a3b, 0x4c5d, {0x9e, 0x6f, 0x70, 0x81, 0x92, 0xa3, 0xb4, 0xc5}};
  // The services (with the sink's own reference), or null; afterwards the
  // sink holds none and the caller owns that reference.
  virtual IWmiAsyncCalls* TakeServices() = 0;
};

#endif  // MAPPER_CORE_TOOLBOX_LINKS_H_
