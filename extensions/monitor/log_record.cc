/*
 * Holds one audit log record whose string and SID members are allocated through the system memory
 * descriptor taken at construction. Each setter frees the slot's old value before storing a new
 * copy, and the destructor frees every slot, so no member is freed twice or leaked.
 */
#include "extensions/monitor/log_record.h"

#include <string>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

namespace ormsby {

std::string_view TextOf(const DmiString* s) {
  if (s == nullptr || s->body == nullptr || s->size == 0) return {};
  size_t n = s->size;
  while (n != 0 && s->body[n - 1] == '\0') --n;
  return {s->body, n};
}

CLogRecord::CLogRecord() {
  uint32_t status = 0;
  sys_ = DmiGetSysMemDsc(&status);
}

CLogRecord::~CLogRecord() {
  for (DmiString* s : {r_.componentName, r_.groupName, r_.attributeName, r_.transport,
                       r_.protocol, r_.networkAddress, r_.account}) {
    DmiFreeString(s, sys_);
  }
  DmiFreeOctetString(r_.sid, sys_);
}

void CLogRecord::SetText(DmiString** slot, std::string_view text) {
  DmiFreeString(*slot, sys_);
  *slot = nullptr;
  uint32_t status = 0;
  try {
    // The view is copied into a std::string because DmiNewString takes a NUL-terminated pointer;
    // if the copy throws, the slot stays null.
    const std::string copy(text);
    *slot = DmiNewString(copy.c_str(), sys_, &status);
  } catch (const std::bad_alloc&) {
  }
}

void CLogRecord::SetCopy(DmiString** slot, const DmiString* s) {
  if (s == nullptr) return;
  SetText(slot, TextOf(s));
}

void CLogRecord::SetSid(const void* bytes, uint32_t length) {
  DmiFreeOctetString(r_.sid, sys_);
  r_.sid = nullptr;
  // Null or empty input still frees the old SID and leaves the slot null.
  if (bytes == nullptr || length == 0) return;
  uint32_t status = 0;
  r_.sid = DmiNewOctetString(length, bytes, sys_, &status);
}

}  // namespace ormsby
