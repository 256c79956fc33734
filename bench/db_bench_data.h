// Builders of the records the database benchmarks fill the engine with:
// counted names, integer values, and components of integer attributes.
// Callers hold the global lock and have a database open, as the task
// thread has around every change.
#ifndef BENCH_DB_BENCH_DATA_H_
#define BENCH_DB_BENCH_DATA_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/object_store.h"

// `s` as the engine stores a name: a 32-bit size (counting the final NUL),
// the bytes, the NUL.
inline std::vector<uint8_t> Counted(const std::string& s) {
  std::vector<uint8_t> b(4 + s.size() + 1, 0);
  bytes::Put32(b.data(), static_cast<uint32_t>(s.size() + 1));
  std::copy(s.begin(), s.end(), b.begin() + 4);
  return b;
}

// A new integer value record holding `v`.
inline DbRef IntValue(uint32_t v) {
  uint8_t b[4];
  bytes::Put32(b, v);
  return DbCreateValue(kDbTypeInteger, 4, 4, 4, 4, b);
}

// Creates component `c` ("Component c") with groups 1..`groups` ("Group g"),
// group g holding attributes 1..attributes(g) ("Attribute a") of integer
// type with the value value(g, a). False when a record could not be made.
template <typename AttributesOf, typename ValueOf>
bool CreateIntegerComponent(uint32_t c, uint32_t groups, AttributesOf attributes, ValueOf value) {
  std::vector<uint8_t> name = Counted("Component " + std::to_string(c));
  if (!DbRefIsSet(DbCreateComponent(name.data()))) return false;
  for (uint32_t g = 1; g <= groups; ++g) {
    std::vector<uint8_t> gn = Counted("Group " + std::to_string(g));
    if (!DbRefIsSet(DbCreateGroup(c, g, gn.data()))) return false;
    for (uint32_t a = 1; a <= attributes(g); ++a) {
      std::vector<uint8_t> an = Counted("Attribute " + std::to_string(a));
      DbRef attr = DbCreateAttribute(c, g, a, an.data());
      if (!DbRefIsSet(attr) || !DbSetField32(attr, kDbAttrType, kDbTypeInteger) ||
          !DbSetFieldRef(attr, kDbAttrValue, IntValue(value(g, a))))
        return false;
    }
  }
  return true;
}

#endif  // BENCH_DB_BENCH_DATA_H_
