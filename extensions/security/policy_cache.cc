// The policy cache: loading, updates and rule matching.
#include "extensions/security/policy_cache.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <tuple>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/policy_row_values.h"
#include "extensions/security/class_table.h"
#include "extensions/security/compare_triple.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/provider_state.h"
#include "extensions/security/strings.h"
#include "platform/os/eventlog.h"

namespace varnel {
namespace {

using RuleArray = std::shared_ptr<const std::vector<PolicyRule>>;

// Guards only the two pointers below. The vectors they point to are const and are replaced whole,
// so a reader holding a copied pointer keeps a stable snapshot after unlocking.
std::mutex g_lock;
// Null means there is no rule of that kind. An empty vector is never published: LoadPolicyCache
// turns it into null.
VARNEL_STATE_OBJECT RuleArray g_allow;  // null: no allow rule
VARNEL_STATE_OBJECT RuleArray g_deny;

// Expected type of each policy attribute, in the order the group lists them; FindPolicyGroup
// compares position by position.
constexpr uint32_t kPolicyTypes[kPolicyAttributeCount] = {
    kDmiTypeDisplayString, kDmiTypeInteger, kDmiTypeInteger,     kDmiTypeDisplayString,
    kDmiTypeInteger,       kDmiTypeDisplayString, kDmiTypeInteger, kDmiTypeOctetString};

// A reply in the default language counts as success as well as 0.
bool Succeeded(uint32_t status) { return status == 0 || status == DMIERR_DEFAULT_LANGUAGE_RETURNED; }

// The policy group's id, or 0 when there is no single group of the
// policy class with the policy's shape.
DmiId FindPolicyGroup() {
  // The service layer component must hold exactly one group of the policy class. Two such groups
  // give 0, as none does.
  std::vector<GroupClass> classes;
  if (GetComponentClassNames(kServiceLayerComponent, &classes) != 0) return 0;
  DmiId groupId = 0;
  uint32_t count = 0;
  for (const GroupClass& g : classes) {
    if (g.className == kPolicyGroupClass) {
      ++count;
      groupId = g.groupId;
    }
  }
  if (count != 1) return 0;
  DmiAttributeList* attributes = nullptr;
  const uint32_t status = LocalCall<210, DmiListAttributesFn>(
      State().ownHandle, uint32_t{kDmiRequestFirst}, 0u, DmiBoolean{0}, DmiBoolean{0},
      kServiceLayerComponent, groupId, 0u, &attributes);
  // The group qualifies only with exactly kPolicyAttributeCount attributes whose types match
  // kPolicyTypes in order.
  bool shaped = Succeeded(status) && attributes != nullptr && attributes->list != nullptr &&
                attributes->size == kPolicyAttributeCount;
  for (uint32_t i = 0; shaped && i < kPolicyAttributeCount; ++i) {
    shaped = attributes->list[i].type == kPolicyTypes[i];
  }
  // The list is freed on every path before the shape decides the result.
  DmiFreeAttributeList(attributes, ResultDsc());
  return shaped ? groupId : 0;
}

// Counter, gauge and integer are all read through the counter member; any other type reads as 0.
uint32_t Number(const DmiDataUnion& d) {
  switch (d.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
    case kDmiTypeInteger:
      return d.value.counter;
    default:
      return 0;
  }
}

// Other types read as empty text.
std::string TextOf(const DmiDataUnion& d) {
  if (d.type == kDmiTypeDisplayString) return Text(d.value.str);
  if (d.type == kDmiTypeOctetString) return Bytes(d.value.octetstring);
  return {};
}

// A rule from the 8 values of a policy row, by attribute id.
PolicyRule RuleFromValues(const DmiAttributeValues& values) {
  // Fields are chosen by attribute id, not by position. Missing ids keep the defaults, a repeated
  // id lets the last one win, and unknown ids are ignored.
  PolicyRule r;
  for (uint32_t i = 0; i < values.size; ++i) {
    const DmiDataUnion& d = values.list[i].data;
    switch (values.list[i].id) {
      case 1: r.role = TextOf(d); break;
      case 2: r.kind = Number(d); break;
      case 3: r.allow = Number(d); break;
      case 4: r.classPattern = TextOf(d); break;
      case 5: r.attrId = Number(d); break;
      case 6: r.condClass = TextOf(d); break;
      case 7: r.condAttr = Number(d); break;
      case 8: r.condValue = TextOf(d); break;
      default: break;
    }
  }
  return r;
}

// Reads the policy row after `*keys` (the first when null) into `rule`;
// `*keys` becomes that row's values. 0, 266 past the last row, or the
// local API's status.
uint32_t ReadNextPolicyRow(DmiId groupId, DmiAttributeValues** keys, PolicyRule* rule) {
  uint32_t status = 0;
  // Both the request and the saved keys live in system memory, which is why the keys are
  // duplicated and freed with that descriptor.
  DmiMemDsc* sys = DmiGetSysMemDsc(&status);
  DmiMultiRowRequest* request = DmiNewMultiRowRequest(1, sys, &status);
  if (request == nullptr) return DMIERR_OUT_OF_MEMORY;
  DmiRowRequest& row = request->list[0];
  row.compId = kServiceLayerComponent;
  row.groupId = groupId;
  // Null keys start the walk with the first row; otherwise the saved keys ask for the row after
  // them.
  row.requestMode = *keys == nullptr ? kDmiRequestFirst : kDmiRequestNext;
  row.keyList = *keys;  // the request owns it now
  *keys = nullptr;
  DmiMultiRowData* reply = nullptr;
  // Read through the provider's own handle, so the caller's rights play no part in loading the
  // policy.
  status = LocalCall<220, DmiGetMultipleFn>(State().ownHandle, request, &reply);
  // Freed whether or not the read succeeded, taking the previous keys with it.
  DmiFreeMultiRowRequest(request, sys);
  if (status == 0) {
    // A success with no row is turned into DMIERR_ROW_NOT_FOUND, which ends the walk in
    // LoadPolicyCache as a normal end.
    if (reply == nullptr || reply->size == 0 || reply->list == nullptr ||
        reply->list[0].values == nullptr) {
      status = DMIERR_ROW_NOT_FOUND;
    } else {
      const DmiAttributeValues* values = reply->list[0].values;
      *rule = RuleFromValues(*values);
      // The whole row becomes the keys for the next read, since every attribute is a key.
      status = DmiDupAttributeValues(keys, values, sys);
    }
  }
  DmiFreeMultiRowData(reply, ResultDsc());
  return status;
}

// Warns in the event log; rowsRead is the number of distinct rows read before the repeat.
void ReportRepeatedRow(DmiId groupId, size_t rowsRead) {
  const std::string strings[] = {"the rows of group " + std::to_string(groupId) +
                                 " of component 1 (\"" + kPolicyGroupClass +
                                 "\") answer a row again after " + std::to_string(rowsRead) +
                                 " rows: no policy is loaded"};
  (void)platform::EventLogReport(kProviderEventSource, platform::kEventWarning, 0,
                                 kProviderEventRowRepeated, "", strings);
}

// Orders rules by all their values.
struct RuleOrder {
  // Compares field by field in declaration order through std::tie, giving the strict order the
  // `seen` set needs to spot an identical row.
  bool operator()(const PolicyRule& a, const PolicyRule& b) const {
    return std::tie(a.role, a.kind, a.allow, a.classPattern, a.attrId, a.condClass, a.condAttr,
                    a.condValue) < std::tie(b.role, b.kind, b.allow, b.classPattern, b.attrId,
                                            b.condClass, b.condAttr, b.condValue);
  }
};

// Under g_lock: the array a rule of this kind belongs to.
RuleArray& ArrayFor(const PolicyRule& rule) { return rule.allow != 0 ? g_allow : g_deny; }

}  // namespace

// Returns 1 and the group id when a policy was loaded. Otherwise it returns 0 with *groupId 0 and
// leaves the previous cache as it was.
uint32_t LoadPolicyCache(DmiId* groupId) {
  *groupId = FindPolicyGroup();
  if (*groupId == 0) return 0;
  // Both lists are built outside the lock and published only after the whole walk succeeds.
  auto allow = std::make_shared<std::vector<PolicyRule>>();
  auto deny = std::make_shared<std::vector<PolicyRule>>();
  DmiAttributeValues* keys = nullptr;
  uint32_t status = 0;
  // Every attribute is a key: a row read again means the walk does not
  // advance (equal rows answer each other as the next), and the rest of
  // the policy cannot be read. That fails the load, as a failed read does.
  std::set<PolicyRule, RuleOrder> seen;
  bool repeated = false;
  for (;;) {
    PolicyRule rule;
    status = ReadNextPolicyRow(*groupId, &keys, &rule);
    if (status != 0) break;
    // insert returns false for a row equal to one already read, which means the walk would loop.
    if (!seen.insert(rule).second) {
      repeated = true;
      ReportRepeatedRow(*groupId, seen.size());
      break;
    }
    (rule.allow != 0 ? allow : deny)->push_back(std::move(rule));
  }
  uint32_t sysStatus = 0;
  // Keys left from the last row, or null, are freed in the system memory where they were
  // duplicated.
  DmiFreeAttributeValues(keys, DmiGetSysMemDsc(&sysStatus));
  // Only a walk ending with DMIERR_ROW_NOT_FOUND loads. Example: rows A and B followed by
  // not-found publishes both; a read error after A publishes nothing.
  if (repeated || status != DMIERR_ROW_NOT_FOUND) {
    *groupId = 0;
    return 0;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_allow = allow->empty() ? nullptr : std::move(allow);
  g_deny = deny->empty() ? nullptr : std::move(deny);
  return 1;
}

// Matchers still holding a snapshot keep it alive until they finish.
void FreePolicyCache() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_allow.reset();
  g_deny.reset();
}

// Copy-on-write: the list is copied, the rule appended and the pointer swapped. An equal rule
// already present is kept, so duplicates can accumulate. On bad_alloc the list is unchanged.
uint32_t AddPolicyRule(const PolicyRule& rule) {
  try {
    std::lock_guard<std::mutex> hold(g_lock);
    RuleArray& array = ArrayFor(rule);
    auto next = array ? std::make_shared<std::vector<PolicyRule>>(*array)
                      : std::make_shared<std::vector<PolicyRule>>();
    next->push_back(rule);
    array = std::move(next);
  } catch (const std::bad_alloc&) {
    return DMIERR_OUT_OF_MEMORY;
  }
  return 0;
}

// Removes only the first equal rule, by copying the list without it. A rule that is not found, or
// an empty kind, returns 0 with nothing changed.
uint32_t RemovePolicyRule(const PolicyRule& rule) {
  try {
    std::lock_guard<std::mutex> hold(g_lock);
    RuleArray& array = ArrayFor(rule);
    if (!array) return 0;
    for (size_t i = 0; i < array->size(); ++i) {
      if ((*array)[i] == rule) {
        auto next = std::make_shared<std::vector<PolicyRule>>(*array);
        next->erase(next->begin() + static_cast<std::ptrdiff_t>(i));
        array = std::move(next);
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    return DMIERR_OUT_OF_MEMORY;
  }
  return 0;
}

// Returns 1 at the first rule of the asked kind (allow or deny) whose filters and condition all
// hold, and 0 otherwise.
uint32_t MatchPolicyRule(const std::string* role, uint32_t kind, bool allow, DmiId compId,
                         const std::string* className, DmiId attrId) {
  std::unique_lock<std::mutex> hold(g_lock);
  // A pointer copy taken under the lock, so the loop keeps reading this snapshot while unlocked.
  RuleArray array = allow ? g_allow : g_deny;
  size_t i = 0;
  while (array && i < array->size()) {
    const PolicyRule& r = (*array)[i];
    ++i;
    // A null role matches any rule; otherwise role names compare ignoring case.
    if (role != nullptr && !EqualsIgnoringCase(r.role, *role)) continue;
    if (r.kind != kind) continue;
    if (className != nullptr) {
      // The class applies on a three-part match, or, when the name is not three-part, on exact
      // equality. A null className skips the class check.
      const uint32_t triple = CompareTriple(*className, r.classPattern, true);
      const bool applies = triple == kTripleMatch ||
                           (triple == kTripleNotThreePart && *className == r.classPattern);
      if (!applies) continue;
    }
    // An attribute id of 0 on either side acts as a wildcard.
    if (r.attrId != 0 && attrId != 0 && r.attrId != attrId) continue;
    // The condition is copied out because the lock is released while it is checked, and the rule
    // may be replaced meanwhile.
    const std::string condClass = r.condClass;
    const uint32_t condAttr = r.condAttr;
    const std::string condValue = r.condValue;
    // The condition check calls the local API, which must not run under g_lock.
    hold.unlock();
    const bool holds = CheckRuleCondition(compId, condClass, condAttr, condValue);
    if (holds) return 1;
    hold.lock();
    RuleArray current = allow ? g_allow : g_deny;
    // When the list was replaced while unlocked, matching restarts at 0 on the new snapshot, so
    // earlier rules can be checked again. Otherwise it resumes at i.
    if (current != array) {
      array = std::move(current);
      i = 0;
    }
  }
  return 0;
}

// Walks the names from last to first and takes the first rule whose role equals the name ignoring
// case, allow rules before deny rules. The rule's spelling is returned. Example: names {acct, g1,
// g2} with rules for acct and g2 give {g2, acct}.
std::vector<std::string> RolesOfNames(const std::vector<std::string>& names) {
  std::vector<std::string> roles;
  std::lock_guard<std::mutex> hold(g_lock);
  auto find = [](const RuleArray& array, const std::string& name) -> const PolicyRule* {
    if (!array) return nullptr;
    for (const PolicyRule& r : *array) {
      if (EqualsIgnoringCase(r.role, name)) return &r;
    }
    return nullptr;
  };
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const PolicyRule* rule = find(g_allow, *it);
    if (rule == nullptr) rule = find(g_deny, *it);
    if (rule != nullptr) roles.push_back(rule->role);
  }
  return roles;
}

bool CheckRuleCondition(DmiId compId, const std::string& condClass, DmiId condAttr,
                        const std::string& condValue) {
  // Without a component, or with no condition class, the rule holds unconditionally.
  if (compId == 0 || condClass.empty()) return true;
  // The condition reads what the database holds in the component's
  // first-installed language: an instrumentation or a language variant a
  // plain account added never decides it. Without that read no condition
  // holds.
  const DmiGetStoredAttributeFn storedGet = LocalApiStoredGetFn();
  if (storedGet == nullptr) return false;
  std::vector<GroupClass> classes;
  // When the component's classes cannot be read, the condition fails.
  if (GetComponentClassNames(compId, &classes) != 0) return false;
  // Every group of the condition class is tried, and the first with a matching value makes the
  // condition hold.
  for (const GroupClass& g : classes) {
    if (g.className != condClass) continue;
    DmiDataUnion* value = nullptr;
    const uint32_t status =
        storedGet(State().ownHandle, compId, g.groupId, condAttr, nullptr, &value);
    const bool matches = status == 0 && value != nullptr && ConditionTextMatches(*value, condValue);
    // Freed whether or not the value matched.
    DmiFreeDataUnion(value, ResultDsc());
    if (matches) return true;
  }
  return false;
}

namespace {

// The condition text as a number: an optional "-" (when `signedAllowed`),
// then octal after a leading "0", hexadecimal after "0x", else decimal;
// every character must be consumed. Accumulates in 64 bits, wrapping.
bool ParseConditionNumber(std::string_view text, bool signedAllowed, uint64_t* out) {
  // Examples: "17" gives 17, "021" gives 17 and "0x11" gives 17. With signedAllowed, "-1" gives
  // 2^64-1.
  bool negative = false;
  if (signedAllowed && !text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  uint64_t n = 0;
  unsigned base = 10;
  // A leading "0" followed by any other character selects octal, so "08" fails on its digit 8. A
  // lone "0" stays decimal.
  if (text.size() >= 2 && text[0] == '0' && text[1] != 'x' && text[1] != 'X') {
    base = 8;
    text.remove_prefix(1);
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Rejects digits beyond the base, such as "9" in octal or "a" in decimal.
    if (digit >= base) return false;
    n = n * base + digit;
  }
  *out = negative ? ~n + 1 : n;
  return true;
}

// Date values are compared only on their first kTimestampSignificant characters.
inline constexpr size_t kTimestampSignificant = 25;
// Condition text for a date may be from kTimestampSignificant up to this many characters long.
inline constexpr size_t kTimestampTextMax = 28;

}  // namespace

// Matches the condition text against the stored value by the value's type; unlisted types never
// match.
bool ConditionTextMatches(const DmiDataUnion& value, std::string_view text) {
  uint64_t n = 0;
  switch (value.type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge:
      // The text is parsed as unsigned and compared to the 32-bit counter widened to 64 bits.
      return ParseConditionNumber(text, false, &n) && n == value.value.counter;
    case kDmiTypeCounter64:
      return ParseConditionNumber(text, false, &n) && n == value.value.counter64;
    case kDmiTypeInteger:
      // Sign-extended before the compare. Example: "-1" parses to 2^64-1, and integer -1 widened
      // through int64 gives the same bits.
      return ParseConditionNumber(text, true, &n) &&
             n == static_cast<uint64_t>(static_cast<int64_t>(value.value.integer));
    case kDmiTypeInteger64:
      return ParseConditionNumber(text, true, &n) &&
             n == static_cast<uint64_t>(value.value.integer64);
    case kDmiTypeOctetString:
      // The octet string must equal the text byte for byte.
      return value.value.octetstring != nullptr && Bytes(value.value.octetstring) == text;
    case kDmiTypeDisplayString: {
      const DmiString* s = value.value.str;
      // The string's size counts one byte beyond the text, so "abc" matches a body of size 4. That
      // extra byte is not compared.
      return s != nullptr && s->body != nullptr && s->size == text.size() + 1 &&
             std::string_view(s->body, text.size()) == text;
    }
    case kDmiTypeDate:
      return value.value.date != nullptr && text.size() >= kTimestampSignificant &&
             text.size() <= kTimestampTextMax &&
             std::string_view(reinterpret_cast<const char*>(value.value.date),
                              kTimestampSignificant) == text.substr(0, kTimestampSignificant);
    default:
      return false;
  }
}

}  // namespace varnel

namespace {

// A rule from the service layer's 8 (type, value) pairs: integers are
// u32s, texts counted strings {u32 length, bytes}; a pair of another type
// leaves its field empty.
varnel::PolicyRule RuleFromPairs(const PolicyRowValue* pairs) {
  // Null values and non-integer types give 0. memcpy reads the u32 without assuming alignment.
  auto number = [](const PolicyRowValue& p) -> uint32_t {
    if (p.value == nullptr) return 0;
    if (p.type != kDmiTypeCounter && p.type != kDmiTypeGauge && p.type != kDmiTypeInteger) return 0;
    uint32_t n;
    std::memcpy(&n, p.value, sizeof n);
    return n;
  };
  // Reads the u32 length, then that many bytes. A display string drops one trailing NUL; other
  // types or a null value give empty text.
  auto text = [](const PolicyRowValue& p) -> std::string {
    if (p.value == nullptr) return {};
    if (p.type != kDmiTypeOctetString && p.type != kDmiTypeDisplayString) return {};
    uint32_t length;
    std::memcpy(&length, p.value, sizeof length);
    std::string t(static_cast<const char*>(p.value) + sizeof length, length);
    if (p.type == kDmiTypeDisplayString && !t.empty() && t.back() == '\0') t.pop_back();
    return t;
  };
  varnel::PolicyRule r;
  // Index 0 to 7 carries the same fields as attribute ids 1 to 8 in RuleFromValues.
  r.role = text(pairs[0]);
  r.kind = number(pairs[1]);
  r.allow = number(pairs[2]);
  r.classPattern = text(pairs[3]);
  r.attrId = number(pairs[4]);
  r.condClass = text(pairs[5]);
  r.condAttr = number(pairs[6]);
  r.condValue = text(pairs[7]);
  return r;
}

}  // namespace

// With security off or null pairs, the cache is left alone and 0 is returned. kPolicyRowAdded adds
// the rule; any other op removes it.
VARNEL_EXPORT uint32_t UpdatePolicyCacheAfterCommand(PolicyRowValue* pairs, uint32_t op) {
  if (!varnel::State().securityOn || pairs == nullptr) return 0;
  varnel::PolicyRule rule;
  // Building the strings can throw bad_alloc, which is reported as DMIERR_OUT_OF_MEMORY with the
  // cache unchanged.
  try {
    rule = RuleFromPairs(pairs);
  } catch (const std::bad_alloc&) {
    return DMIERR_OUT_OF_MEMORY;
  }
  return op == kPolicyRowAdded ? varnel::AddPolicyRule(rule) : varnel::RemovePolicyRule(rule);
}
