// How the service layer tells the secure provider and the monitor about a
// row added to or deleted from the policy group or the logging group of
// its own component: one (DmiDataType, value) pair per key attribute, in
// attribute-id order from 1 (8 for the policy group, 4 for the logging
// group). The value of types 1, 3, 5 is a u32; of types 7 and 8 a counted
// string {u32 length, bytes}. The pointers point into the command block of
// the add-row or delete-row command and are valid for the call only.
//
// Plain declarations, no state.
#ifndef DMI_POLICY_ROW_VALUES_H_
#define DMI_POLICY_ROW_VALUES_H_

#include <cstdint>

struct PolicyRowValue {
  uint32_t type;      // DmiDataType
  const void* value;  // into the command block
};

inline constexpr uint32_t kPolicyRowKeyCount = 8;
inline constexpr uint32_t kLoggingRowKeyCount = 4;

// Operations.
inline constexpr uint32_t kPolicyRowDeleted = 0;
inline constexpr uint32_t kPolicyRowAdded = 1;

// The secure provider's UpdatePolicyCacheAfterCommand and the monitor's
// UpdateCache: 0, or 516 when the copy could not be made (the monitor
// answers 1).
using PolicyRowUpdateFn = uint32_t (*)(PolicyRowValue* pairs, uint32_t operation);

#endif  // DMI_POLICY_ROW_VALUES_H_
