// The indication subscriptions of the service layer's own component and
// their filters, as the forwarder (clients/local/forwarder.h) reads them:
// the rows of "DMTF|SP Indication Subscription|001" and
// "DMTF|SPFilterInformation|001" in component 1, the tests a filter row
// makes of an event, and the dates that end a subscription.
//
// A subscriber is named by the first four attributes of both tables:
// {RPC Type, Transport Type, Address, ID}. A row whose RPC Type is empty is
// the placeholder every table keeps (the MIF compiler refuses a table
// without rows) and stands for no subscriber.
//
// Thread-safety: no state; ReadSubscriptionTables may run on any thread.
#ifndef CLIENTS_LOCAL_SUBSCRIPTIONS_H_
#define CLIENTS_LOCAL_SUBSCRIPTIONS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "clients/local/known_group_rows.h"
#include "datatypes/dmi_records.h"
#include "dmi/dmi_api.h"

namespace lunmark {

inline constexpr DmiId kSubscriptionComponent = 1;
inline constexpr const char kSubscriptionClass[] = "DMTF|SP Indication Subscription|001";
inline constexpr const char kFilterClass[] = "DMTF|SPFilterInformation|001";

// The attributes of the two tables.
inline constexpr DmiId kSubRpcType = 1;
inline constexpr DmiId kSubTransport = 2;
inline constexpr DmiId kSubAddress = 3;
inline constexpr DmiId kSubId = 4;
inline constexpr DmiId kSubWarningDate = 5;
inline constexpr DmiId kSubExpirationDate = 6;
inline constexpr DmiId kSubFailureThreshold = 7;
inline constexpr DmiId kFilterComponent = 5;
inline constexpr DmiId kFilterClassPattern = 6;
inline constexpr DmiId kFilterSeverity = 7;
// The event attribute a severity mask is tested against.
inline constexpr DmiId kEventSeverityAttribute = 2;

// Who a row names. Ordered, so it keys a map; the texts carry no
// terminator.
struct SubscriberKey {
  std::string rpc, transport, address;
  int32_t id = 0;
  auto operator<=>(const SubscriberKey&) const = default;
};

// A row of the subscription table. `row` is the row as the service layer
// gave it (keys 1 to 4 and every value), owned through the process's
// default descriptor: what a subscription notice carries, and what its
// deletion names.
struct SubscriptionRow {
  SubscriberKey key;
  std::string warning, expiration;  // 25-character dates, or empty
  int32_t threshold = 0;
  std::shared_ptr<DmiRowData> row;
};

// A row of the filter table.
struct FilterRow {
  SubscriberKey key;
  uint32_t component = 0;
  std::string classPattern;
  uint32_t severityMask = 0;
  std::shared_ptr<DmiRowData> row;
};

struct SubscriptionTables {
  DmiId subscriptionGroup = 0;  // 0: the component has no such table
  DmiId filterGroup = 0;
  std::vector<SubscriptionRow> subscriptions;  // placeholders left out
  std::vector<FilterRow> filters;
};

// Reads both tables through `handle`: 0, or the status of the first call
// that failed (`out` then holds what was read before it). A component 1
// without the subscription table gives 0 with subscriptionGroup 0; one
// without the filter table reads as having no filter rows.
[[nodiscard]] uint32_t ReadSubscriptionTables(DmiHandle handle, SubscriptionTables* out);

// What a reader of the tables keeps from one read to the next: the ids
// and forms of the two tables' groups, learnt from service layer
// `generation`. Component 1's groups change only with an indication
// (group or component added or deleted), which the keeper sees and
// answers with Forget.
struct SubscriptionLayout {
  bool known = false;
  uint64_t generation = 0;
  DmiId subscriptionGroup = 0;  // 0: the component has no such table
  DmiId filterGroup = 0;
  GroupForm subscriptionForm, filterForm;
  void Forget() { known = false; }
};

// ReadSubscriptionTables with `layout` kept from the last read: learnt
// first when not known or of another service layer than the one `handle`
// is now registered with, and then only the rows are read (one command a
// row, not two, and no list of the component's groups). A read that fails
// with a kept layout learns it again and reads once more, so a group gone
// since reads as it does for the form above.
[[nodiscard]] uint32_t ReadSubscriptionTables(DmiHandle handle, SubscriptionTables* out,
                                              SubscriptionLayout* layout);

// Deletes, through `handle`, the subscription row of `key` and every
// filter row of it: 0, or the status of the first deletion that failed
// (the others are still tried). A row already gone is no failure.
[[nodiscard]] uint32_t DeleteSubscription(DmiHandle handle, const SubscriberKey& key);

// True when `value` is a three-part class string whose parts equal, ASCII
// case folded, every part of the three-part `pattern` that is not empty.
[[nodiscard]] bool ClassMatches(std::string_view value, std::string_view pattern);

// Does the filter pass the event whose row 0 is `row0`? Its component is
// 0 or row 0's; its class pattern matches row 0's class; its severity mask
// is 0 or shares a bit with row 0's attribute 2 (an event without an
// integer attribute 2 passes mask 0 only).
[[nodiscard]] bool FilterPasses(const FilterRow& f, const DmiRowData& row0);

// Has the 25-character DMI date `date` passed at `nowUtc` (seconds since
// 1970, UTC)? The date is taken in UTC with its offset applied. A date
// that is empty, all zero, holds a "*" or is not a date never passes.
[[nodiscard]] bool DatePassed(std::string_view date, int64_t nowUtc);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_SUBSCRIPTIONS_H_
