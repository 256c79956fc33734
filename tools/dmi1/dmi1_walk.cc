/*
 * Guards a walk against a service layer that repeats itself: each list page's last id must rise
 * past the page before, each row's keys must be new, and pages and rows share one entry count
 * capped at kDmi1WalkLimit.
 */
#include "tools/dmi1/dmi1_walk.h"

#include "base/bytes.h"
#include "tools/dmi_printer/dmi_printer.h"

// seen_ grows before the check, so a page that carries the total past 1048576 is refused as a
// whole.
bool Dmi1Walk::counted(uint64_t entries, std::string *why) {
  seen_ += entries;
  if (seen_ <= kDmi1WalkLimit) return true;
  *why = "the walk stops after " + std::to_string(kDmi1WalkLimit) + " entries";
  return false;
}

bool Dmi1Walk::ListPage(uint32_t lastId, uint32_t entries, std::string *why) {
  // The first page has nothing to compare with; after it an equal id also stops the walk, e.g.
  // pages ending at 7 then 7.
  if (anyPage_ && lastId <= lastId_) {
    *why = "the service layer answered id " + std::to_string(lastId) + " after id " +
           std::to_string(lastId_) + "; the walk stops";
    return false;
  }
  anyPage_ = true;
  lastId_ = lastId;
  return counted(entries, why);
}

bool Dmi1Walk::Row(const std::vector<Dmi1Key> &keys, std::string *why) {
  std::string flat;
  for (const Dmi1Key &k : keys) {
    uint8_t head[12];
    // Each key is written as attribute, type and length before its bytes, so different key lists
    // cannot flatten to the same string.
    bytes::Put32(head, k.attribute);
    bytes::Put32(head + 4, k.value.type);
    bytes::Put32(head + 8, static_cast<uint32_t>(k.value.bytes.size()));
    flat.append(reinterpret_cast<const char*>(head), sizeof head);
    flat.append(k.value.bytes.begin(), k.value.bytes.end());
  }
  if (!rows_.insert(std::move(flat)).second) {
    std::string shown;
    for (const Dmi1Key &k : keys) {
      shown += " " + std::to_string(k.attribute) + "=" +
               DmiPrintValue(k.value.type, k.value.bytes.data(),
                               static_cast<uint32_t>(k.value.bytes.size()));
    }
    *why = "the service layer answered the row" + shown + " again; the walk stops";
    return false;
  }
  return counted(1, why);
}
