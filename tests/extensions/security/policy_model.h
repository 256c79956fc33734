// A model of the database for the secure provider's tests, in the scripted
// local API: component 1 with its identification group and a policy group
// of the given rules, and component 7 with two groups the rules' classes
// and conditions point at.
#ifndef TESTS_EXTENSIONS_SECURITY_POLICY_MODEL_H_
#define TESTS_EXTENSIONS_SECURITY_POLICY_MODEL_H_

#include <string>
#include <vector>

#include "tests/support/local_api/scripted_local_api.h"

namespace varnel_test {

inline constexpr DmiId kPolicyGroup = 5;
inline constexpr DmiId kOtherComponent = 7;
inline constexpr DmiId kDiskGroup = 2;   // "ACME|Disk|001": 1 integer 31, 2 text "abc"
inline constexpr DmiId kDiskGroupV2 = 3;  // "ACME|Disk|002": 1 integer -5

struct Rule {
  std::string role;
  int64_t kind;
  int64_t allow;
  std::string classPattern;
  int64_t attrId;
  std::string condClass;
  int64_t condAttr;
  std::string condValue;
};

inline slapi::Value Integer(int64_t n) { return slapi::Value{kDmiTypeInteger, n, {}}; }
inline slapi::Value Text(const std::string& s) { return slapi::Value{kDmiTypeDisplayString, 0, s}; }
inline slapi::Value Octets(const std::string& s) { return slapi::Value{kDmiTypeOctetString, 0, s}; }

// The policy group's attributes in order; `types` overrides their types.
inline slapi::Group PolicyGroup(const std::vector<Rule>& rules,
                                std::vector<uint32_t> types = {8, 5, 5, 8, 5, 8, 5, 7}) {
  slapi::Group g;
  g.id = kPolicyGroup;
  g.name = "Policy";
  g.className = "DMTF|POLICY_DB|001";
  const char* names[] = {"Role", "Command", "Allow", "Class", "Attribute", "Condition Class",
                         "Condition Attribute", "Condition Value"};
  for (uint32_t i = 0; i < types.size(); ++i) {
    slapi::Attribute a;
    a.id = i + 1;
    a.name = i < 8 ? names[i] : "Extra";
    a.value.type = types[i];
    g.attributes.push_back(a);
    g.keys.push_back(i + 1);
  }
  for (const Rule& r : rules) {
    g.rows.push_back({{1, Text(r.role)},
                      {2, Integer(r.kind)},
                      {3, Integer(r.allow)},
                      {4, Text(r.classPattern)},
                      {5, Integer(r.attrId)},
                      {6, Text(r.condClass)},
                      {7, Integer(r.condAttr)},
                      {8, Octets(r.condValue)}});
  }
  return g;
}

inline slapi::Component ServiceLayer(std::vector<slapi::Group> extra) {
  slapi::Component c;
  c.id = 1;
  c.name = "Service Layer";
  slapi::Group id;
  id.id = 1;
  id.name = "ComponentID";
  id.className = "DMTF|ComponentID|001";
  id.attributes = {{1, "Manufacturer", kDmiAccessReadOnly, Text("Maker")}};
  c.groups.push_back(id);
  for (auto& g : extra) c.groups.push_back(std::move(g));
  return c;
}

inline slapi::Component OtherComponent() {
  slapi::Component c;
  c.id = kOtherComponent;
  c.name = "Disk";
  slapi::Group disk;
  disk.id = kDiskGroup;
  disk.name = "Disk";
  disk.className = "ACME|Disk|001";
  disk.attributes = {{1, "Size", kDmiAccessReadOnly, Integer(31)},
                     {2, "Label", kDmiAccessReadOnly, Text("abc")}};
  slapi::Group disk2;
  disk2.id = kDiskGroupV2;
  disk2.name = "Disk 2";
  disk2.className = "ACME|Disk|002";
  disk2.attributes = {{1, "Offset", kDmiAccessReadOnly, Integer(-5)}};
  c.groups = {disk, disk2};
  return c;
}

// Resets the stand-in to components 1 (with `policy` as its group 5
// unless `withPolicy` is false) and 7.
inline void FillModel(const std::vector<Rule>& rules, bool withPolicy = true) {
  slapi::Reset();
  std::vector<slapi::Group> extra;
  if (withPolicy) extra.push_back(PolicyGroup(rules));
  slapi::AddComponent(ServiceLayer(std::move(extra)));
  slapi::AddComponent(OtherComponent());
}

inline constexpr DmiId kTableGroup = 4;  // "ACME|Table|001", keyed by attribute 1

// A table group for component 7: 1 key, 2 read-only, 3 write-only, 4
// unsupported; two rows.
inline slapi::Group TableGroup() {
  slapi::Group g;
  g.id = kTableGroup;
  g.name = "Table";
  g.className = "ACME|Table|001";
  g.keys = {1};
  g.attributes = {{1, "Key", kDmiAccessReadOnly, Integer(0)},
                  {2, "Value", kDmiAccessReadOnly, Integer(0)},
                  {3, "Secret", kDmiAccessWriteOnly, Integer(0)},
                  {4, "Missing", kDmiAccessUnsupported, Integer(0)}};
  for (int64_t k : {1, 2}) {
    g.rows.push_back({{1, Integer(k)}, {2, Integer(k * 10)}, {3, Integer(k * 100)}, {4, Integer(0)}});
  }
  return g;
}

}  // namespace varnel_test

#endif  // TESTS_EXTENSIONS_SECURITY_POLICY_MODEL_H_
