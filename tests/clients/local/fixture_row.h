// Test helper: the row {4, "four"} that tests add to the table of the local
// API's fixture (lunmark_fixture.mif, group 3): its key list and its
// values, pointing into the object.
#ifndef TESTS_CLIENTS_LOCAL_FIXTURE_ROW_H_
#define TESTS_CLIENTS_LOCAL_FIXTURE_ROW_H_

#include "datatypes/dmi_records.h"

struct FixtureRow {
  FixtureRow() {
    key.data.value.integer = 4;
    cells[0] = key;
    cells[1].data.value.str = &four;
  }
  FixtureRow(const FixtureRow&) = delete;
  FixtureRow& operator=(const FixtureRow&) = delete;

  DmiAttributeData key{1, {kDmiTypeInteger, {}}};
  DmiString four{5, const_cast<char*>("four")};
  DmiAttributeData cells[2] = {{}, {2, {kDmiTypeDisplayString, {}}}};
  DmiAttributeValues keys{1, &key};
  DmiAttributeValues values{2, cells};
};

#endif  // TESTS_CLIENTS_LOCAL_FIXTURE_ROW_H_
