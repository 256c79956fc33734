// The policy cache: the rules of the policy group (class
// "DMTF|POLICY_DB|001" of component 1), read at start and kept current
// by UpdatePolicyCacheAfterCommand, and the one question asked of them,
// MatchPolicyRule. One lock guards the two rule arrays; an update
// replaces an array as a whole, and the lock is never held while the
// local API runs.
#ifndef EXTENSIONS_SECURITY_POLICY_CACHE_H_
#define EXTENSIONS_SECURITY_POLICY_CACHE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dmi/dmi_api.h"

namespace varnel {

inline constexpr const char kPolicyGroupClass[] = "DMTF|POLICY_DB|001";
inline constexpr DmiId kServiceLayerComponent = 1;

// The provider's own events (source "Varnel", Application log): 1, the
// policy rows answered a row again (a damaged table whose rows form a
// cycle, or equal rows), so the policy cannot be read whole.
inline constexpr const char kProviderEventSource[] = "Varnel";
inline constexpr uint32_t kProviderEventRowRepeated = 1;
inline constexpr uint32_t kPolicyAttributeCount = 8;

// The command kinds rules govern (1 to 11); 12 and 13 name whole calls in
// the security trace.
enum PolicyCommandKind : uint32_t {
  kKindGetAttribute = 1,
  kKindSetAttribute = 2,
  kKindAddRow = 3,
  kKindDeleteRow = 4,
  kKindAddGroup = 5,
  kKindDeleteGroup = 6,
  kKindAddComponent = 7,
  kKindDeleteComponent = 8,
  kKindAddLanguage = 9,
  kKindDeleteLanguage = 10,
  kKindList = 11,
  kKindGetMultiple = 12,
  kKindSetMultiple = 13,
};

// One row of the policy group.
struct PolicyRule {
  std::string role;          // 1
  uint32_t kind = 0;         // 2
  uint32_t allow = 0;        // 3: non-zero allow, 0 deny
  std::string classPattern;  // 4
  uint32_t attrId = 0;       // 5: 0 any
  std::string condClass;     // 6: empty, no condition
  uint32_t condAttr = 0;     // 7
  std::string condValue;     // 8: octets
  bool operator==(const PolicyRule&) const = default;
};

// Reads the policy group: 1 loaded (possibly no rules), 0 when the group
// is missing, not unique, of the wrong shape, a row read failed or a row
// was answered again (with the event above).
// *groupId gets the group's id (0 on failure).
uint32_t LoadPolicyCache(DmiId* groupId);
void FreePolicyCache();

// Adds (added = true) or removes the first equal rule; 0, or 516.
uint32_t AddPolicyRule(const PolicyRule& rule);
uint32_t RemovePolicyRule(const PolicyRule& rule);

// 1 when a rule of the allow (or deny) array applies to `role` (null: any
// role), `kind`, `className` (null: any class) and `attrId` (0: any), and
// its condition holds on `compId`.
uint32_t MatchPolicyRule(const std::string* role, uint32_t kind, bool allow, DmiId compId,
                         const std::string* className, DmiId attrId);

// Whether the condition (class, attribute, value text) holds on `compId`.
bool CheckRuleCondition(DmiId compId, const std::string& condClass, DmiId condAttr,
                        const std::string& condValue);

// Whether `value` matches the condition text `text`, by the value's type.
bool ConditionTextMatches(const DmiDataUnion& value, std::string_view text);

// The roles of a caller known by `names` (account, then groups): for each
// name that equals the role of some rule (ASCII letters folded), that
// rule's role text, the first allow rule's before the first deny rule's;
// the last matching name first. Empty when nothing matched.
std::vector<std::string> RolesOfNames(const std::vector<std::string>& names);

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_POLICY_CACHE_H_
