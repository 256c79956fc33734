// The secure provider's decisions on what a remote caller may send. The
// input first gives a policy group: its attribute types and its rows, each
// cell of any type (a shape the provider must refuse as well as one it
// takes), and the caller's role names; then a run of requests through the
// secured functions: ids near and far from the model's, key lists and row
// data whose members may be null and whose values may be of any type.
// Nothing may crash, hang or leak; the answers come through the slot-0
// descriptor and are freed with it.
//
// The local API is the scripted stand-in (tests/support/local_api), bound
// through the provider's test hook, over the model of the provider's tests
// (tests/extensions/security/policy_model.h) with a table group added.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "extensions/security/class_table.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/ma_table.h"
#include "extensions/security/policy_cache.h"
#include "extensions/security/provider_state.h"
#include "tests/extensions/security/policy_model.h"
#include "tests/support/local_api/scripted_local_api.h"

namespace {

constexpr uint32_t kMaxRules = 12;
constexpr uint32_t kMaxRequests = 16;
constexpr uint32_t kMaxListSize = 6;
constexpr size_t kMaxText = 40;
constexpr uint32_t kDmiTypes[] = {kDmiTypeCounter,       kDmiTypeCounter64, kDmiTypeGauge,
                                  kDmiTypeInteger,       kDmiTypeInteger64, kDmiTypeOctetString,
                                  kDmiTypeDisplayString, kDmiTypeDate,      4};
constexpr uint32_t kPolicyTypes[] = {8, 5, 5, 8, 5, 8, 5, 7};
// Ids the model holds, and some it does not.
constexpr uint32_t kIds[] = {0, 1, 2, 3, 4, 5, 7, 9, 0xFFFFFFFFu};
// Texts a rule or a name is likely to hold, besides arbitrary ones.
const char* const kTexts[] = {"DMI_DEFAULT", "Administrators", "ops", "||", "ACME|Disk|001",
                              "ACME|Table|001", "DMTF|POLICY_DB|001", "31", "abc", ""};

std::string text(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return kTexts[in.ConsumeIntegralInRange<size_t>(0, std::size(kTexts) - 1)];
  return in.ConsumeRandomLengthString(kMaxText);
}

slapi::Value modelValue(FuzzedDataProvider& in, uint32_t type) {
  slapi::Value v;
  v.type = in.ConsumeBool() ? type : in.PickValueInArray(kDmiTypes);
  v.number = in.ConsumeIntegral<int64_t>();
  v.text = text(in);
  return v;
}

// The policy group: mostly the shape the provider expects, sometimes
// another number of attributes or other types; rows of typed cells.
slapi::Group policyGroup(FuzzedDataProvider& in) {
  slapi::Group g;
  g.id = varnel_test::kPolicyGroup;
  g.name = "Policy";
  g.className = "DMTF|POLICY_DB|001";
  std::vector<uint32_t> types(std::begin(kPolicyTypes), std::end(kPolicyTypes));
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    types.resize(in.ConsumeIntegralInRange<size_t>(0, 10), kDmiTypeInteger);
    for (uint32_t& t : types) t = in.PickValueInArray(kDmiTypes);
  }
  for (uint32_t i = 0; i < types.size(); ++i) {
    slapi::Attribute a;
    a.id = i + 1;
    a.name = "A" + std::to_string(i + 1);
    a.value.type = types[i];
    g.attributes.push_back(a);
    g.keys.push_back(i + 1);
  }
  const uint32_t rules = in.ConsumeIntegralInRange<uint32_t>(0, kMaxRules);
  for (uint32_t r = 0; r < rules; ++r) {
    std::map<DmiId, slapi::Value> row;
    for (uint32_t i = 0; i < types.size(); ++i) {
      slapi::Value v = modelValue(in, types[i]);
      if (i == 1 || i == 2) v.number = in.ConsumeIntegralInRange<int64_t>(-1, 12);
      row[i + 1] = v;
    }
    g.rows.push_back(row);
  }
  return g;
}

// Component 1 with its identification group and the policy group, and
// component 7 with two scalar groups and a table group of two rows.
void addModel(FuzzedDataProvider& in) {
  slapi::Reset();
  slapi::AddComponent(varnel_test::ServiceLayer({policyGroup(in)}));
  slapi::Component other = varnel_test::OtherComponent();
  other.groups.push_back(varnel_test::TableGroup());
  slapi::AddComponent(other);
}

// What one input's requests are made of; freed as a whole at the end.
class Arena {
 public:
  explicit Arena(FuzzedDataProvider& in) : in_(in) {}

  DmiString* string() {
    if (in_.ConsumeIntegralInRange<int>(0, 5) == 0) return nullptr;
    std::string& body = texts_.emplace_back(text(in_));
    DmiString& s = strings_.emplace_back();
    s.size = static_cast<uint32_t>(body.size() + 1);
    s.body = body.data();
    return &s;
  }
  DmiOctetString* octets() {
    if (in_.ConsumeIntegralInRange<int>(0, 5) == 0) return nullptr;
    std::string& body = texts_.emplace_back(in_.ConsumeRandomLengthString(kMaxText));
    DmiOctetString& s = octets_.emplace_back();
    s.size = static_cast<uint32_t>(body.size());
    s.body = body.data();
    return &s;
  }
  DmiDataUnion value() {
    DmiDataUnion u{};
    u.type = in_.ConsumeBool() ? in_.PickValueInArray(kDmiTypes) : in_.ConsumeIntegral<uint32_t>();
    switch (u.type) {
      case kDmiTypeOctetString:
        u.value.octetstring = octets();
        break;
      case kDmiTypeDisplayString:
        u.value.str = string();
        break;
      case kDmiTypeDate:
        u.value.date = in_.ConsumeBool() ? &dates_.emplace_back() : nullptr;
        break;
      default:
        u.value.integer64 = in_.ConsumeIntegral<int64_t>();
        break;
    }
    return u;
  }
  DmiDataUnion* valuePointer() {
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) return nullptr;
    return &unions_.emplace_back(value());
  }
  DmiAttributeValues* values() {
    if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) return nullptr;
    auto& list = dataLists_.emplace_back(in_.ConsumeIntegralInRange<uint32_t>(0, kMaxListSize));
    for (DmiAttributeData& d : list) d = {in_.PickValueInArray(kIds), value()};
    DmiAttributeValues& v = valueLists_.emplace_back();
    v.size = static_cast<uint32_t>(list.size());
    v.list = list.empty() ? nullptr : list.data();
    return &v;
  }
  DmiAttributeIds* ids() {
    if (in_.ConsumeBool()) return nullptr;
    auto& list = idLists_.emplace_back(in_.ConsumeIntegralInRange<uint32_t>(0, kMaxListSize));
    for (DmiId& id : list) id = in_.PickValueInArray(kIds);
    DmiAttributeIds& v = idRecords_.emplace_back();
    v.size = static_cast<uint32_t>(list.size());
    v.list = list.empty() ? nullptr : list.data();
    return &v;
  }
  DmiRowData* row() {
    DmiRowData& r = rows_.emplace_back();
    r.compId = in_.PickValueInArray(kIds);
    r.groupId = in_.PickValueInArray(kIds);
    r.className = in_.ConsumeBool() ? nullptr : string();
    r.keyList = values();
    r.values = values();
    return &r;
  }
  DmiMultiRowData* rows() {
    auto& list = rowLists_.emplace_back();
    const uint32_t n = in_.ConsumeIntegralInRange<uint32_t>(0, 3);
    for (uint32_t i = 0; i < n; ++i) list.push_back(*row());
    DmiMultiRowData& m = multiRows_.emplace_back();
    m.size = n;
    m.list = list.empty() ? nullptr : list.data();
    return &m;
  }
  DmiMultiRowRequest* requests() {
    auto& list = requestLists_.emplace_back();
    const uint32_t n = in_.ConsumeIntegralInRange<uint32_t>(0, 3);
    for (uint32_t i = 0; i < n; ++i) {
      list.push_back({in_.PickValueInArray(kIds), in_.PickValueInArray(kIds),
                      in_.ConsumeIntegralInRange<uint32_t>(0, 3), values(), ids()});
    }
    DmiMultiRowRequest& m = multiRequests_.emplace_back();
    m.size = n;
    m.list = list.empty() ? nullptr : list.data();
    return &m;
  }

 private:
  FuzzedDataProvider& in_;
  std::deque<std::string> texts_;
  std::deque<DmiString> strings_;
  std::deque<DmiOctetString> octets_;
  std::deque<DmiTimestamp> dates_;
  std::deque<DmiDataUnion> unions_;
  std::deque<std::vector<DmiAttributeData>> dataLists_;
  std::deque<DmiAttributeValues> valueLists_;
  std::deque<std::vector<DmiId>> idLists_;
  std::deque<DmiAttributeIds> idRecords_;
  std::deque<DmiRowData> rows_;
  std::deque<std::vector<DmiRowData>> rowLists_;
  std::deque<DmiMultiRowData> multiRows_;
  std::deque<std::vector<DmiRowRequest>> requestLists_;
  std::deque<DmiMultiRowRequest> multiRequests_;
};

// Starts the provider over the model as InitilaizeZell does, with the
// caller registered under names from the input. A policy that does not
// load leaves the provider failed: every call then answers 529, and the
// requests still go through it.
void start(FuzzedDataProvider& in, DmiHandle* caller) {
  varnel::FreePolicyCache();
  varnel::FreeClassTable();
  varnel::FreeMATable();
  varnel::ProviderState& s = varnel::State();
  DmiHandle own = 0;
  (void)varnel::LocalCall<200, DmiRegisterFn>(&own);
  s.ownHandle = own;
  DmiId group = 0;
  const bool loaded = varnel::LoadPolicyCache(&group) == 1;
  if (loaded) (void)varnel::BuildClassTable();
  (void)varnel::LocalCall<200, DmiRegisterFn>(caller);

  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  auto* e = static_cast<MAGroupsEntry*>(DmiAlloc(sizeof(MAGroupsEntry), sys, nullptr));
  *e = MAGroupsEntry{};
  e->handle = *caller;
  const uint32_t names = in.ConsumeIntegralInRange<uint32_t>(0, 4);
  if (names != 0) {
    e->names = DmiNewStringList(names, sys, nullptr);
    for (uint32_t i = 0; i < names; ++i) {
      e->names->list[i] = in.ConsumeBool() ? DmiNewString(text(in).c_str(), sys, nullptr) : nullptr;
    }
  }
  e->rpc = DmiNewString("DCE", sys, nullptr);
  e->transport = DmiNewString(in.ConsumeBool() ? "ncalrpc" : "ncacn_ip_tcp", sys, nullptr);
  (void)InsertMAGroupsIntoTable(e);
  s.securityOn = true;
  s.failed = !loaded;
  s.initialised = true;
}

void stop(DmiHandle caller) {
  (void)DeleteMAGroupsFromTable(caller);
  varnel::State().initialised = false;
  varnel::FreePolicyCache();
  varnel::FreeClassTable();
  varnel::FreeMATable();
}

void request(FuzzedDataProvider& in, Arena& a, DmiHandle h, DmiMemDsc* dsc) {
  const DmiId c = in.PickValueInArray(kIds);
  const DmiId g = in.PickValueInArray(kIds);
  const DmiId id = in.PickValueInArray(kIds);
  const uint32_t mode = in.ConsumeIntegralInRange<uint32_t>(0, 3);
  switch (in.ConsumeIntegralInRange<int>(0, 10)) {
    case 0: {
      DmiDataUnion* value = nullptr;
      (void)DmiGetAttribute(h, c, g, id, a.values(), &value);
      (void)DmiFreeDataUnion(value, dsc);
      break;
    }
    case 1:
      (void)DmiSetAttribute(h, c, g, id, a.values(), mode, a.valuePointer());
      break;
    case 2: {
      DmiMultiRowData* answer = nullptr;
      (void)DmiGetMultiple(h, in.ConsumeBool() ? nullptr : a.requests(), &answer);
      (void)DmiFreeMultiRowData(answer, dsc);
      break;
    }
    case 3:
      (void)DmiSetMultiple(h, mode, in.ConsumeBool() ? nullptr : a.rows());
      break;
    case 4:
      (void)DmiAddRow(h, in.ConsumeBool() ? nullptr : a.row());
      break;
    case 5:
      (void)DmiDeleteRow(h, in.ConsumeBool() ? nullptr : a.row());
      break;
    case 6: {
      DmiComponentList* list = nullptr;
      (void)DmiListComponents(h, mode, 0, in.ConsumeBool(), in.ConsumeBool(), c, &list);
      (void)DmiFreeComponentList(list, dsc);
      break;
    }
    case 7: {
      DmiComponentList* list = nullptr;
      (void)DmiListComponentsByClass(h, mode, 0, 0, 0, c, a.string(), a.values(), &list);
      (void)DmiFreeComponentList(list, dsc);
      break;
    }
    case 8: {
      DmiGroupList* list = nullptr;
      (void)DmiListGroups(h, mode, 0, 0, 0, c, g, &list);
      (void)DmiFreeGroupList(list, dsc);
      break;
    }
    case 9: {
      DmiAttributeList* list = nullptr;
      (void)DmiListAttributes(h, mode, 0, 0, 0, c, g, id, &list);
      (void)DmiFreeAttributeList(list, dsc);
      break;
    }
    default:
      (void)DmiDeleteComponent(h, c);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VARNEL_TEST_LOCAL_API", slapi::kLibrary, 1);
  // No trace file: the decisions are what is exercised.
  unsetenv("WIN32DMIPATH");
  if (!varnel::LocalApiBind()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  addModel(in);
  DmiHandle caller = 0;
  start(in, &caller);
  // No descriptor in slot 0: the answers come through the default one.
  uint32_t status = 0;
  DmiMemDsc* dsc = DmiGetDefaultMemDsc(&status);
  {
    Arena arena(in);
    const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(1, kMaxRequests);
    for (uint32_t i = 0; i < n && in.remaining_bytes() > 0; ++i) request(in, arena, caller, dsc);
  }
  stop(caller);
  return 0;
}
