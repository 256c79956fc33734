// CEventList: the extrinsic event views. An event view class (in the
// mapping namespace, named by a group view's "ExtrinsicEventView") says how
// one kind of WMI extrinsic event becomes a DMI indication: its class
// qualifiers name the WMI event class, the event property holding the
// path of the instance that raised it, and the DMI event-generation class;
// each property with "DmiAid" fills one attribute of the DMI event row from
// a fixed "Value" or from the event property named by "Source", through an
// optional "DmiValueMap" {DMI, WMI, DMI, WMI, ...}.
//
// One EventView is kept per pair (event view class, group view class); a
// group view parsed again replaces its view.
//
// Ownership: the list owns its views with their strings, entries and
// maps; texts handed out stay the views' own.
// Thread-safety: the list's lock guards the list; views are added by the
// worker and read by the worker and the event thread, never at once (view
// changes come through requests to the worker).
#ifndef MAPPER_CORE_EVENT_LIST_H_
#define MAPPER_CORE_EVENT_LIST_H_

#include <array>
#include <cstdint>
#include <memory>

#include "mapper/core/core_links.h"
#include "mapper/core/keyed_list.h"
#include "mapper/core/map_object.h"
#include "mapper/core/string_value.h"

class CSarnowMA;

inline constexpr uint16_t kEventViewListType = 0xABBA;
// How many DmiAid properties an event view keeps, and their DmiAids.
inline constexpr uint32_t kEventViewProperties = 11;

// One pair of a DmiValueMap.
struct EventValuePair {
  CDmiStringValue dmi;
  CDmiStringValue wmi;
};

// One DmiAid property of an event view.
struct EventViewProperty {
  uint32_t dmiAid = 0;  // 1 to 11; 0 when the property's lay outside
  uint32_t pairCount = 0;
  std::unique_ptr<CDmiStringValue> value;   // "Value", or null
  std::unique_ptr<CDmiStringValue> source;  // "Source", or null
  std::unique_ptr<EventValuePair[]> pairs;  // pairCount pairs
};

struct EventView {
  // Through the current property's value map: the DMI number of the first
  // pair whose WMI value reads as `value` (decimal, "0x" hexadecimal or
  // octal after a leading 0); `value` when none matches or no property is
  // current.
  [[nodiscard]] uint32_t MapToDmiNumber(uint32_t value) const;
  // The DMI text of the first pair whose WMI text equals `text` (with
  // case), the pair's own; `text` itself when none matches.
  [[nodiscard]] const CDmiStringValue* MapToDmiString(const CDmiStringValue* text) const;

  // Each created when first set.
  std::unique_ptr<CDmiStringValue> groupViewClass;
  std::unique_ptr<CDmiStringValue> viewClass;  // its "__CLASS"
  std::unique_ptr<CDmiStringValue> extrinsicEventClass;
  std::unique_ptr<CDmiStringValue> eventOriginatorLink;
  std::unique_ptr<CDmiStringValue> eventGenerationClass;
  uint32_t propertyCount = 0;
  int32_t currentProperty = -1;  // set by the reader
  std::array<EventViewProperty, kEventViewProperties> properties;
};

class CEventList final : public CMapObject {
 public:
  CEventList(CCoreState* core, CSarnowMA* wmi) : core_(core), wmi_(wmi) {}
  ~CEventList();

  [[nodiscard]] const char* GetTypeName() const override { return "CEventList"; }

  // Appends an empty view and makes it current; false when memory runs
  // out (no view is current then).
  bool AddEventView();
  // Fills the current view from the event view class `viewClass` named by
  // `groupViewClass`, through the worker's mapping services; true when
  // everything was found. What was read stays either way.
  bool LoadEventView(const CDmiStringValue& viewClass, const CDmiStringValue& groupViewClass);
  // Deletes the views of this pair (compared with case).
  void DropEventView(const CDmiStringValue& viewClass, const CDmiStringValue& groupViewClass);
  // The first or next view by the list's cursor, made current; null at
  // the end.
  EventView* GetFirst();
  EventView* GetNext();
  // The ExtrinsicEventClass of the first view of this pair (with case),
  // the view's own text; null when no view matches or it has none.
  const CDmiStringValue* FindExtrinsicClass(const CDmiStringValue& viewClass,
                                            const CDmiStringValue& groupViewClass);
  [[nodiscard]] EventView* Current() const { return current_; }

 private:
  [[nodiscard]] std::u16string text(uint32_t id) const;

  CCoreState* core_;
  CSarnowMA* wmi_;
  std::unique_ptr<CKeyedList> views_;
  EventView* current_ = nullptr;
  uint32_t cursor_ = 0;
};

#endif  // MAPPER_CORE_EVENT_LIST_H_
