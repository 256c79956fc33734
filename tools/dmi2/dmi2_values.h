// What the DMI 2.0 command-line tools (dmi2, varnel-call) share: DMI 2.0
// records printed as dmi1 prints them, and values parsed from the command
// line as DMI 2.0 records.
#ifndef TOOLS_DMI2_DMI2_VALUES_H_
#define TOOLS_DMI2_DMI2_VALUES_H_

#include <deque>
#include <string>
#include <vector>

#include "datatypes/dmi_types.h"
#include "tools/dmi1/dmi1_request.h"

namespace dmi2_values {

// The text of `s` without its trailing NULs; "" for null.
std::string text(const DmiString* s);

// A DMI 2.0 value as dmi1 prints it.
std::string printed(const DmiDataUnion& v);

// Prints a row's keys and values to stdout as dmi1 prints a row.
void printRow(const DmiRowData& row);

// Print the lines of a group or attribute list to stdout, as dmi1 prints
// its lists (a group line gives its key ids only).
void printGroups(const DmiGroupList& list);
void printAttributes(const DmiAttributeList& list);

// The first `n` of `args` as ids into out[0..n); false when there are fewer
// or one is not an id.
bool parseIds(const std::vector<std::string>& args, size_t n, uint32_t* out);

// Values parsed from the command line as DMI 2.0 records, which point into
// this object.
class Values {
 public:
  // With `wide`, the display strings of `keys` are UCS-2 units
  // (Dmi1WidenTexts) and get the two-byte terminator of a unicode text.
  explicit Values(const std::vector<Dmi1Key>& keys, bool wide = false);
  // The values, or null when there are none.
  DmiAttributeValues* list() { return data_.empty() ? nullptr : &list_; }
  // The values, empty when there are none.
  DmiAttributeValues* all() { return &list_; }

  // `v` as a DMI 2.0 value pointing into this object.
  DmiDataUnion Union(const Dmi1Value& v);

 private:
  // Deques: what the records point to keeps its address.
  std::deque<std::string> strings_;
  std::deque<DmiOctetString> octets_;
  std::deque<DmiString> texts_;
  std::deque<DmiTimestamp> dates_;
  std::vector<DmiAttributeData> data_;
  DmiAttributeValues list_{0, nullptr};
  bool wide_ = false;  // while the constructor makes wide texts
};

}  // namespace dmi2_values

#endif  // TOOLS_DMI2_DMI2_VALUES_H_
