// The group-definition check of a load, without a walk per group: while
// one component is loaded, every new group must have the attribute list of
// each group of the component with the same class (DbCompareGroupDefs of
// the component with itself gives 0 otherwise). The checker keeps, per
// class, the distinct attribute lists ("signatures": id, access without
// the storage bit, type, in chain order) of the groups it has seen, read
// once from the selected variant's chain, so that a group is compared with
// each distinct list of its class rather than with every group.
//
// The answer is that of DbCompareGroupDefs(componentId, componentId, group)
// == 0. Wherever it could differ (a record that cannot be read, a chain
// that is not in ascending id order, two groups with one id, another
// variant or file) the checker asks DbCompareGroupDefs itself.
//
// Ownership: the checker holds copies only; it is valid for one load, while
// no group or attribute already seen changes. Not thread-safe: callers hold
// the global lock.
#ifndef SERVICELAYER_DB_GROUP_DEF_CHECK_H_
#define SERVICELAYER_DB_GROUP_DEF_CHECK_H_

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "servicelayer/db/paged_file.h"

class DbGroupDefChecker {
 public:
  // True when `group`, just created in component `componentId`, conflicts
  // with a group of the same class (DbCompareGroupDefs(c, c, group) == 0).
  [[nodiscard]] bool Conflicts(uint32_t componentId, DbRef group);
  // Forgets everything (the next check reads the chain again).
  void Clear();

 private:
  using Signature = std::vector<std::array<uint32_t, 3>>;
  bool start(uint32_t componentId, DbRef variant, DbRef group);

  bool ready_ = false;
  bool usable_ = false;
  uint32_t generation_ = 0;
  uint32_t component_ = 0;
  DbRef variant_;
  std::map<std::string, std::vector<Signature>> byClass_;
  std::set<uint32_t> ids_;  // of the groups seen
};

#endif  // SERVICELAYER_DB_GROUP_DEF_CHECK_H_
