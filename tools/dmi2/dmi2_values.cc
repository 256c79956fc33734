// The DMI 2.0 tools' shared printing and value parsing.
#include "tools/dmi2/dmi2_values.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace dmi2_values {

// Copies exactly s->size bytes, then drops every trailing NUL. This strips a one-byte or a
// two-byte terminator alike. For a wide text it also drops the zero high byte of the last unit,
// which quotedUcs2 reads back as zero.
std::string text(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return {};
  std::string t(s->body, s->size);
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

// A DMI 2.0 value in the DMI 1.x form the printer reads.
std::string printed(const DmiDataUnion& v) {
  // Holds the value in the byte layout that DmiPrintValue decodes for each type.
  std::vector<uint8_t> b;
  // Lays out a counted string: a 4-byte length written by bytes::Put32, then the body. A size of 0
  // skips the copy, so an empty body is never read. For example, "ab" becomes 6 bytes: the length
  // 2, then 'a' and 'b'.
  auto counted = [&](const char* body, uint32_t size) {
    b.resize(4 + size);
    bytes::Put32(b.data(), size);
    if (size != 0) std::memcpy(b.data() + 4, body, size);
  };
  switch (v.type) {
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      b.resize(8);
      bytes::Put64(b.data(), v.value.counter64);
      break;
    case kDmiTypeOctetString:
      // A null pointer gets the same "<bad value>" text that DmiPrintValue gives a value too short
      // to decode.
      if (v.value.octetstring == nullptr) return "<bad value>";
      counted(v.value.octetstring->body, v.value.octetstring->size);
      break;
    case kDmiTypeDisplayString: {
      if (v.value.str == nullptr) return "<bad value>";
      // The display string loses its trailing NULs before it is counted, so the length written
      // matches the visible text.
      const std::string t = text(v.value.str);
      counted(t.data(), static_cast<uint32_t>(t.size()));
      break;
    }
    case kDmiTypeDate:
      if (v.value.date == nullptr) return "<bad value>";
      // The date's raw DmiTimestamp bytes are passed as they are; DmiPrintValue prints its first
      // 25 bytes as text.
      b.assign(reinterpret_cast<const uint8_t*>(v.value.date),
               reinterpret_cast<const uint8_t*>(v.value.date) + sizeof(DmiTimestamp));
      break;
    // Every other type, including any unknown one, is sent as a 32-bit counter.
    default:
      b.resize(4);
      bytes::Put32(b.data(), v.value.counter);
      break;
  }
  return DmiPrintValue(v.type, b.data(), static_cast<uint32_t>(b.size()));
}


void printRow(const DmiRowData& row) {
  // A null keyList or values list counts as empty, so such a row still prints "row :".
  std::vector<std::pair<uint32_t, std::string>> keys, values;
  for (uint32_t i = 0; row.keyList != nullptr && i < row.keyList->size; ++i)
    keys.emplace_back(row.keyList->list[i].id, printed(row.keyList->list[i].data));
  for (uint32_t i = 0; row.values != nullptr && i < row.values->size; ++i)
    values.emplace_back(row.values->list[i].id, printed(row.values->list[i].data));
  std::fputs(DmiPrintRow(keys, values).c_str(), stdout);
}

void printGroups(const DmiGroupList& list) {
  for (uint32_t i = 0; i < list.size; ++i) {
    const DmiGroupInfo& g = list.list[i];
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (uint32_t k = 0; g.keyList != nullptr && k < g.keyList->size; ++k)
      keys.emplace_back(g.keyList->list[k], 0);
    std::fputs(DmiPrintGroup(g.id, text(g.name), text(g.className), keys).c_str(), stdout);
  }
}

void printAttributes(const DmiAttributeList& list) {
  for (uint32_t i = 0; i < list.size; ++i) {
    const DmiAttributeInfo& at = list.list[i];
    std::fputs(DmiPrintAttribute(at.id, text(at.name), at.access, at.type, at.maxSize).c_str(),
               stdout);
    // Each enumeration item prints on its own indented line after its attribute's line; a null
    // enumList prints none.
    for (uint32_t k = 0; at.enumList != nullptr && k < at.enumList->size; ++k)
      std::fputs(DmiPrintEnumItem(at.enumList->list[k].value, text(at.enumList->list[k].name)).c_str(),
                 stdout);
  }
}

// `out` must hold n entries. On a bad id, the entries before it are already written when false
// returns.
bool parseIds(const std::vector<std::string>& args, size_t n, uint32_t* out) {
  if (args.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!Dmi1ParseId(args[i], &out[i])) return false;
  return true;
}

Values::Values(const std::vector<Dmi1Key>& keys, bool wide) : wide_(wide) {
  for (const Dmi1Key& k : keys) {
    DmiAttributeData d{k.attribute, Union(k.value)};
    data_.push_back(d);
  }
  // Cleared once the constructor's keys are built, so texts made by later Union calls get no
  // two-byte terminator.
  wide_ = false;
  // Points into data_; only the constructor adds to data_, so the pointer stays valid for the
  // object's life.
  list_ = DmiAttributeValues{static_cast<uint32_t>(data_.size()), data_.data()};
}

DmiDataUnion Values::Union(const Dmi1Value& v) {
  DmiDataUnion u{v.type, {}};
  const uint8_t* p = v.bytes.data();
  switch (v.type) {
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      u.value.counter64 = bytes::Get64(p);
      break;
    case kDmiTypeOctetString:
    case kDmiTypeDisplayString: {
      // The first 4 bytes give the body length; the body follows them. The copy lives in the
      // deque, so the pointer stored below keeps its address as more values are added.
      strings_.push_back(std::string(reinterpret_cast<const char*>(p + 4), bytes::Get32(p)));
      std::string& s = strings_.back();
      if (v.type == kDmiTypeOctetString) {
        octets_.push_back(DmiOctetString{static_cast<uint32_t>(s.size()), s.data()});
        u.value.octetstring = &octets_.back();
      } else {
        // Wide texts get two NUL bytes before the size is taken, so the size counts the
        // terminator.
        if (wide_) s.append(2, '\0');
        texts_.push_back(DmiString{static_cast<uint32_t>(s.size()), s.data()});
        u.value.str = &texts_.back();
      }
      break;
    }
    case kDmiTypeDate:
      // The timestamp bytes are copied into the object, so the returned union does not point into
      // `v`.
      dates_.emplace_back();
      std::memcpy(&dates_.back(), p, sizeof(DmiTimestamp));
      u.value.date = &dates_.back();
      break;
    default:
      u.value.counter = bytes::Get32(p);
      break;
  }
  return u;
}

}  // namespace dmi2_values
