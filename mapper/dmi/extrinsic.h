// CExtrinsicHandler: one WMI extrinsic event becomes one DMI event
// indication. The event thread calls ProcessEvent, holding the
// instrumentation callback lock, for each queued extrinsic event. The
// handler finds the event view naming the event's class, follows its
// originator link to the instance that raised the event, finds the first
// activated cell (database order) whose path names that same object, and
// originates two rows: the event row (attributes 1 to 7, and 8 and 10
// when the view defines them) and the generator's row keyed by its keys.
//
// Ownership: nothing is kept between events; every record made for an
// indication is freed before ProcessEvent returns.
// Thread-safety: the event thread only (the database is read under the
// callback lock its caller holds).
#ifndef MAPPER_DMI_EXTRINSIC_H_
#define MAPPER_DMI_EXTRINSIC_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "datatypes/dmi_types.h"
#include "mapper/core/core_links.h"
#include "mapper/core/event_list.h"
#include "mapper/dmi/brenthal.h"

// The language of an event whose component view gives none.
inline constexpr char kDefaultEventLanguage[] = "en|US|iso8859-1";
// What a key text that does not read as a number becomes.
inline constexpr uint32_t kBadKey32 = 0x0BAD0BADu;
inline constexpr uint64_t kBadKeyCounter64 = 0x000000BAD0BAD000ull;
inline constexpr int64_t kBadKeyInteger64 = 0x000000000BAD0BADll;

using OriginateEventFn = std::function<uint32_t(uint32_t component, DmiString* language,
                                                DmiTimestamp* timestamp, DmiMultiRowData* rows)>;

struct ExtrinsicLinks {
  CBrenthal* brenthal = nullptr;
  CEventList* events = nullptr;
  CSarnowMA* wmi = nullptr;  // may be null: no cache to empty, default language
  CCoreState* core = nullptr;  // may be null: no traces
  OriginateEventFn originate;
  // The wall clock (tests fix it); null: CLOCK_REALTIME.
  std::function<timespec()> now;
};

class CExtrinsicHandler final : public CExtrinsic {
 public:
  explicit CExtrinsicHandler(ExtrinsicLinks links) : links_(std::move(links)) {}
  [[nodiscard]] const char* GetTypeName() const override { return "CExtrinsic"; }
  void ProcessEvent(platform::IWbemClassObject* event) override;

  // A new key list of the cell's row (one entry per key id of the group,
  // in key-id order), freed with DmiFreeAttributeValues; null for a group
  // without key ids.
  DmiAttributeValues* BuildKeyValueList(uint32_t component, uint32_t group, const CellInfo& cell);

 private:
  void trace(const std::u16string& line) const;

  ExtrinsicLinks links_;
};

// The 28-byte time stamp of `when` in the local zone: "%Y%m%d%H%M%S.",
// six digits of microseconds (milliseconds x 1000), the offset from UTC
// in minutes as a sign and three digits, three NUL bytes.
[[nodiscard]] DmiTimestamp LocalEventTimestamp(const timespec& when);

// The process's handler over the core's objects, originating through the
// front end's DmiOriginateEvent.
std::unique_ptr<CExtrinsic> MakeProcessExtrinsic(const CoreObjects& objects, CEventList* events,
                                                 OriginateEventFn originate);

#endif  // MAPPER_DMI_EXTRINSIC_H_
