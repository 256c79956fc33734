// The COM interfaces of the WMI stand-in as the mapper calls them.
#include "platform/wmi/wbem_interfaces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/com/com_runtime.h"
#include "platform/os/env.h"
#include "platform/wmi/class_object.h"
#include "tests/platform/wmi/wmi_test_util.h"

namespace platform {
namespace {

using wmitest::Bstr;
using wmitest::BstrText;
using wmitest::Connect;
using wmitest::Drain;
using wmitest::GetText;
using wmitest::LoadedRepository;
using wmitest::Strings;
using wmitest::Var;

// Reads one object by path and returns it. A failed GetObject is recorded with EXPECT rather than
// ASSERT, because ASSERT cannot return a value from this function. The path goes into the failure
// message in UTF-8, so callers that need the object check the pointer themselves, as SetUp does.
ComPtr<IWbemClassObject> Fetch(IWbemServices* s, const char16_t* path) {
  ComPtr<IWbemClassObject> o;
  Bstr p(path);
  EXPECT_EQ(s->GetObject(p, 0, nullptr, o.Put(), nullptr), S_OK) << Utf8FromU16(path);
  return o;
}

// Each test gets its own freshly loaded repository, a connection to root\cimv2 over it, and the
// Disk0 instance. They are built in that order because each step needs the one before.
class WbemInterfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = LoadedRepository();
    cimv2_ = Connect(repo_, u"root\\cimv2");
    // The ASSERT in SetUp ends the test before its body runs, so no test dereferences a null
    // cimv2_ or disk_.
    ASSERT_TRUE(cimv2_);
    disk_ = Fetch(cimv2_.Get(), u"Test_Disk.Name=\"Disk0\"");
    ASSERT_TRUE(disk_);
  }

  // Kept so tests can read its ServerName and write to it directly, bypassing the COM objects, as
  // InstancesAreSnapshots does.
  std::shared_ptr<wmi::Repository> repo_;
  ComPtr<IWbemServices> cimv2_;
  // Tests that Put into disk_ change only this object and not the repository;
  // PutCoercesCompatibleValuesAndRefusesTheRest clones it first so every case starts from the same
  // values.
  ComPtr<IWbemClassObject> disk_;
};

// The VARTYPE of each CIM type, with the value it carries.
TEST_F(WbemInterfaces, GetReportsEachCimTypeAsItsVartype) {
  // A null object means the property is read from disk_; otherwise the instance at that path is
  // fetched.
  struct Case {
    const char16_t* object;
    const char16_t* property;
    CIMTYPE cim;
    VARTYPE vt;
    int64_t number;        // checked for the integer VARTYPEs
    const char16_t* text;  // checked for VT_BSTR
  };
  // Worked widths: CIM_SINT8 comes back as VT_I2 and CIM_UINT16 as VT_I4, so 65535 fits. Both
  // 64-bit types come back as decimal BSTRs and CIM_CHAR16 as VT_I2. Status is unset on Disk0 and
  // reads VT_NULL, while the Nic instance, whose key holds escaped quotes, has it set and reads as
  // an array.
  const Case cases[] = {
      {nullptr, u"Temperature", CIM_SINT8, VT_I2, -5, nullptr},
      {nullptr, u"Heads", CIM_UINT8, VT_UI1, 255, nullptr},
      {nullptr, u"Offset", CIM_SINT16, VT_I2, -300, nullptr},
      {nullptr, u"Rpm", CIM_UINT16, VT_I4, 65535, nullptr},
      {nullptr, u"Level", CIM_SINT32, VT_I4, INT32_MIN, nullptr},
      {nullptr, u"Speed", CIM_UINT32, VT_I4, 600, nullptr},
      {nullptr, u"Delta", CIM_SINT64, VT_BSTR, 0, u"-9223372036854775808"},
      {nullptr, u"Size", CIM_UINT64, VT_BSTR, 0, u"18446744073709551615"},
      {nullptr, u"Ratio", CIM_REAL32, VT_R4, 0, nullptr},
      {nullptr, u"Precise", CIM_REAL64, VT_R8, 0, nullptr},
      {nullptr, u"Removable", CIM_BOOLEAN, VT_BOOL, -1, nullptr},
      {nullptr, u"Name", CIM_STRING, VT_BSTR, 0, u"Disk0"},
      {nullptr, u"Installed", CIM_DATETIME, VT_BSTR, 0, u"20261215101500.000000+060"},
      {nullptr, u"Letter", CIM_CHAR16, VT_I2, 'C', nullptr},
      {nullptr, u"Status", CIM_UINT16 | CIM_FLAG_ARRAY, VT_NULL, 0, nullptr},  // unset
      {nullptr, u"Labels", CIM_STRING | CIM_FLAG_ARRAY, VT_ARRAY | VT_BSTR, 0, nullptr},
      {nullptr, u"Counters", CIM_UINT32 | CIM_FLAG_ARRAY, VT_ARRAY | VT_I4, 0, nullptr},
      {nullptr, u"Small", CIM_SINT8 | CIM_FLAG_ARRAY, VT_ARRAY | VT_I2, 0, nullptr},
      {nullptr, u"Flags", CIM_BOOLEAN | CIM_FLAG_ARRAY, VT_ARRAY | VT_BOOL, 0, nullptr},
      {u"Test_Device.Name=\"Nic \\\"0\\\"\"", u"Status", CIM_UINT16 | CIM_FLAG_ARRAY, VT_ARRAY | VT_I4, 0, nullptr},
      {u"Test_Holder.Id=7", u"Primary", CIM_OBJECT, VT_UNKNOWN, 0, nullptr},
      {u"Test_Holder.Id=7", u"Extra", CIM_OBJECT | CIM_FLAG_ARRAY, VT_ARRAY | VT_UNKNOWN, 0, nullptr},
      {u"Test_Holder.Id=7", u"Id", CIM_UINT16, VT_I4, 7, nullptr},
  };
  for (const Case& c : cases) {
    // Names the failing property in gtest's output, since one loop runs every case.
    SCOPED_TRACE(Utf8FromU16(c.property));
    // Copying disk_ into the ComPtr takes another reference, so both branches give an owned
    // pointer.
    ComPtr<IWbemClassObject> o = c.object ? Fetch(cimv2_.Get(), c.object) : disk_;
    Var v;
    CIMTYPE cim = 0;
    // The CIMTYPE out-parameter includes CIM_FLAG_ARRAY for array properties, which is why the
    // expected values above OR it in.
    ASSERT_EQ(o->Get(c.property, 0, &v, &cim, nullptr), S_OK);
    EXPECT_EQ(cim, c.cim);
    // ASSERT, not EXPECT, so the switch below never reads a union member that vt does not select.
    ASSERT_EQ(v.v.vt, c.vt);
    // Only integer, boolean and text values are compared here; the float, array and object cases
    // are checked only for their types in the loop, and some of their values after it.
    switch (c.vt) {
      case VT_I2: EXPECT_EQ(v.v.iVal, c.number); break;
      case VT_I4: EXPECT_EQ(v.v.lVal, c.number); break;
      case VT_UI1: EXPECT_EQ(v.v.bVal, c.number); break;
      // VARIANT_TRUE is -1, so the -1 in the Removable case means true.
      case VT_BOOL: EXPECT_EQ(v.v.boolVal, c.number); break;
      case VT_BSTR: EXPECT_EQ(BstrText(v.v.bstrVal), c.text); break;
      default: break;
    }
  }
  // Element values of arrays: uint32 by its bits, uint16 widened.
  Var counters;
  ASSERT_EQ(disk_->Get(u"Counters", 0, &counters, nullptr, nullptr), S_OK);
  // The stored element is the largest uint32, and it reads back through the VT_I4 array as -1, its
  // same 32 bits.
  EXPECT_EQ(static_cast<int32_t*>(counters.v.parray->pvData)[0], -1);
  Var ratio;
  ASSERT_EQ(disk_->Get(u"Ratio", 0, &ratio, nullptr, nullptr), S_OK);
  // 0.5 is exact in a float, so an exact comparison is fine.
  EXPECT_EQ(ratio.v.fltVal, 0.5f);
  // An embedded object is a class object of its own.
  ComPtr<IWbemClassObject> holder = Fetch(cimv2_.Get(), u"Test_Holder.Id=7");
  Var primary;
  ASSERT_EQ(holder->Get(u"Primary", 0, &primary, nullptr, nullptr), S_OK);
  ComPtr<IWbemClassObject> setting;
  // The embedded value arrives as VT_UNKNOWN, so the test gets the class object interface through
  // QueryInterface.
  ASSERT_EQ(primary.v.punkVal->QueryInterface(IWbemClassObject::kIid, setting.PutVoid()), S_OK);
  EXPECT_EQ(GetText(setting.Get(), u"Label"), u"main");
  // Unknown properties, and the out-parameters all optional.
  EXPECT_EQ(disk_->Get(u"NoSuchProperty", 0, nullptr, nullptr, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(disk_->Get(u"Name", 0, nullptr, nullptr, nullptr), S_OK);
  // A null name is a bad argument, not an unknown property.
  EXPECT_EQ(disk_->Get(nullptr, 0, nullptr, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WbemInterfaces, SystemPropertiesDescribeClassAndInstance) {
  EXPECT_EQ(GetText(disk_.Get(), u"__CLASS"), u"Test_Disk");
  EXPECT_EQ(GetText(disk_.Get(), u"__SUPERCLASS"), u"Test_Device");
  EXPECT_EQ(GetText(disk_.Get(), u"__RELPATH"), u"Test_Disk.Name=\"Disk0\"");
  // __PATH is the server, the namespace and __RELPATH joined:
  // \\server\root\cimv2:Test_Disk.Name="Disk0".
  EXPECT_EQ(GetText(disk_.Get(), u"__PATH"), u"\\\\" + repo_->ServerName() + u"\\root\\cimv2:Test_Disk.Name=\"Disk0\"");
  EXPECT_EQ(GetText(disk_.Get(), u"__NAMESPACE"), u"root\\cimv2");
  EXPECT_EQ(GetText(disk_.Get(), u"__SERVER"), repo_->ServerName());
  Var derivation;
  int32_t flavor = 0;
  // The last out-parameter receives the flavor; for system properties it is
  // WBEM_FLAVOR_ORIGIN_SYSTEM.
  ASSERT_EQ(disk_->Get(u"__DERIVATION", 0, &derivation, nullptr, &flavor), S_OK);
  ASSERT_EQ(derivation.v.vt, VT_ARRAY | VT_BSTR);
  // The ancestors are listed nearest first: the direct superclass, then the root class.
  EXPECT_EQ(Strings(derivation.v.parray), (std::vector<std::u16string>{u"Test_Device", u"Test_Element"}));
  EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_SYSTEM);

  // A root class: no superclass, an empty derivation; a class's genus.
  ComPtr<IWbemClassObject> element = Fetch(cimv2_.Get(), u"Test_Element");
  Var rootDerivation, super, genus;
  ASSERT_EQ(element->Get(u"__DERIVATION", 0, &rootDerivation, nullptr, nullptr), S_OK);
  ASSERT_EQ(rootDerivation.v.vt, VT_ARRAY | VT_BSTR);
  // A root class's __DERIVATION is still a BSTR array, but with zero elements rather than VT_NULL,
  // unlike __SUPERCLASS below.
  EXPECT_EQ(rootDerivation.v.parray->rgsabound[0].cElements, 0u);
  ASSERT_EQ(element->Get(u"__SUPERCLASS", 0, &super, nullptr, nullptr), S_OK);
  EXPECT_EQ(super.v.vt, VT_NULL);
  ASSERT_EQ(element->Get(u"__GENUS", 0, &genus, nullptr, nullptr), S_OK);
  EXPECT_EQ(genus.v.lVal, WBEM_GENUS_CLASS);
  // A class object has no key, so its relative path is just the class name.
  EXPECT_EQ(GetText(element.Get(), u"__RELPATH"), u"Test_Element");
  // A class object carries the class's default values.
  EXPECT_EQ(GetText(element.Get(), u"Caption"), u"none");
}

TEST_F(WbemInterfaces, GetNamesListsInheritedFirstAndFilters) {
  // GetNames hands the caller a SAFEARRAY it owns; the lambda copies the names out and destroys
  // the array so no case leaks it.
  auto names = [&](IWbemClassObject* o, const char16_t* qualifier, int32_t flags) {
    SAFEARRAY* psa = nullptr;
    EXPECT_EQ(o->GetNames(qualifier, flags, nullptr, &psa), S_OK);
    std::vector<std::u16string> out = Strings(psa);
    (void)SafeArrayDestroy(psa);
    return out;
  };
  using Names = std::vector<std::u16string>;
  Names all = names(disk_.Get(), nullptr, WBEM_FLAG_NONSYSTEM_ONLY);
  // Test_Disk has 20 non-system properties. The four inherited ones come first, in the order the
  // PROPAGATED_ONLY check below shows, and the local ones follow from Size to Rpm.
  ASSERT_EQ(all.size(), 20u);
  EXPECT_EQ(Names(all.begin(), all.begin() + 6),
            (Names{u"Name", u"Caption", u"Speed", u"Status", u"Size", u"Temperature"}));
  EXPECT_EQ(all.back(), u"Rpm");
  EXPECT_EQ(names(disk_.Get(), nullptr, WBEM_FLAG_PROPAGATED_ONLY), (Names{u"Name", u"Caption", u"Speed", u"Status"}));
  EXPECT_EQ(names(disk_.Get(), nullptr, WBEM_FLAG_LOCAL_ONLY).front(), u"Size");
  EXPECT_EQ(names(disk_.Get(), nullptr, WBEM_FLAG_KEYS_ONLY), (Names{u"Name"}));
  EXPECT_EQ(names(disk_.Get(), u"Units", WBEM_FLAG_ONLY_IF_TRUE), (Names{u"Speed"}));
  // ONLY_IF_FALSE on key leaves out only Name, the one key, so 20 - 1 = 19.
  EXPECT_EQ(names(disk_.Get(), u"key", WBEM_FLAG_ONLY_IF_FALSE | WBEM_FLAG_NONSYSTEM_ONLY).size(), 19u);
  Names withSystem = names(disk_.Get(), nullptr, WBEM_FLAG_ALWAYS);
  // ALWAYS adds the 10 system properties to the 20 others (30 in all), and they come before the
  // others, starting with __GENUS.
  EXPECT_EQ(withSystem.size(), 30u);
  EXPECT_EQ(withSystem.front(), u"__GENUS");
  EXPECT_EQ(names(disk_.Get(), nullptr, WBEM_FLAG_SYSTEM_ONLY).size(), 10u);
  ComPtr<IWbemClassObject> dep = Fetch(cimv2_.Get(), u"Test_Dependency");
  // REFS_ONLY keeps just the reference properties of the association class.
  EXPECT_EQ(names(dep.Get(), nullptr, WBEM_FLAG_REFS_ONLY), (Names{u"Antecedent", u"Dependent"}));
  // ONLY_IF_IDENTICAL compares the qualifier's value.
  Var units;
  units.v.vt = VT_BSTR;
  units.v.bstrVal = SysAllocString(u"Kbit/s");
  SAFEARRAY* psa = nullptr;
  // ONLY_IF_IDENTICAL needs the qualifier's value in the third argument; only Speed has Units
  // equal to this text.
  ASSERT_EQ(disk_->GetNames(u"Units", WBEM_FLAG_ONLY_IF_IDENTICAL, &units, &psa), S_OK);
  EXPECT_EQ(Strings(psa), (Names{u"Speed"}));
  (void)SafeArrayDestroy(psa);
  // A value-based filter without a qualifier name is refused.
  EXPECT_EQ(disk_->GetNames(nullptr, WBEM_FLAG_ONLY_IF_TRUE, nullptr, &psa), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WbemInterfaces, QualifierSetsOfClassesAndProperties) {
  // The namespace is given here in a different case from the one the Fetch below depends on; the
  // connection succeeds regardless.
  ComPtr<IWbemServices> mapping = Connect(repo_, u"ROOT\\DmiNodes\\MappedToDmi");
  ComPtr<IWbemClassObject> view = Fetch(mapping.Get(), u"Test_DiskView");
  ComPtr<IWbemQualifierSet> qs;
  ASSERT_EQ(view->GetQualifierSet(qs.Put()), S_OK);
  Var ms;
  ASSERT_EQ(qs->Get(u"mappingstrings", 0, &ms, nullptr), S_OK);
  ASSERT_EQ(ms.v.vt, VT_ARRAY | VT_BSTR);
  // mappingstrings is an array qualifier; the check reads its second element.
  EXPECT_EQ(Strings(ms.v.parray)[1], u"MappedToDmi.DMTF|Disk|001");
  Var dsn;
  ASSERT_EQ(qs->Get(u"DefaultSourceNamespace", 0, &dsn, nullptr), S_OK);
  EXPECT_EQ(BstrText(dsn.v.bstrVal), u"root\\cimv2");
  Var none;
  // On a missing qualifier the out VARIANT is left VT_EMPTY, as the next check shows.
  EXPECT_EQ(qs->Get(u"locale", 0, &none, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(none.v.vt, VT_EMPTY);

  ComPtr<IWbemQualifierSet> pq;
  ASSERT_EQ(view->GetPropertyQualifierSet(u"Label", pq.Put()), S_OK);
  Var lexicon;
  ASSERT_EQ(pq->Get(u"lexicon", 0, &lexicon, nullptr), S_OK);
  EXPECT_EQ(BstrText(lexicon.v.bstrVal), u"disk-words");
  // An unknown property and a system property fail with different codes; system properties have no
  // qualifier set.
  EXPECT_EQ(view->GetPropertyQualifierSet(u"Nothing", pq.Put()), WBEM_E_NOT_FOUND);
  EXPECT_EQ(view->GetPropertyQualifierSet(u"__CLASS", pq.Put()), WBEM_E_SYSTEM_PROPERTY);

  // The inherited key, read from an instance of the subclass.
  ComPtr<IWbemQualifierSet> key;
  // Name is declared on an ancestor class, yet its qualifiers are reachable from a Test_Disk
  // instance.
  ASSERT_EQ(disk_->GetPropertyQualifierSet(u"Name", key.Put()), S_OK);
  Var isKey;
  int32_t flavor = 0;
  ASSERT_EQ(key->Get(u"key", 0, &isKey, &flavor), S_OK);
  EXPECT_EQ(isKey.v.vt, VT_BOOL);
  EXPECT_EQ(isKey.v.boolVal, VARIANT_TRUE);
  // The PROPAGATED origin bit marks the key qualifier as inherited, not declared on Test_Disk.
  EXPECT_NE(flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED, 0);
  ComPtr<IWbemQualifierSet> cls;
  ASSERT_EQ(disk_->GetQualifierSet(cls.Put()), S_OK);
  Var locale;
  ASSERT_EQ(cls->Get(u"Locale", 0, &locale, nullptr), S_OK);
  // The class qualifier set can also be read through an instance.
  EXPECT_EQ(BstrText(locale.v.bstrVal), u"EN|US|iso8859-1");
}

TEST_F(WbemInterfaces, EnumeratorsAreShallowOrDeepAndRewindable) {
  struct Case {
    const char16_t* cls;
    int32_t flags;
    std::vector<std::u16string> names;
  };
  // SHALLOW yields only the class's own instances, and DEEP adds those of subclasses, in the order
  // Root, Nic "0", Disk0. RETURN_IMMEDIATELY does not change the result. Test_Setting has no
  // stored instances, so its enumeration is empty.
  const Case cases[] = {
      {u"Test_Element", WBEM_FLAG_SHALLOW, {u"Root"}},
      {u"Test_Element", WBEM_FLAG_DEEP, {u"Root", u"Nic \"0\"", u"Disk0"}},
      {u"Test_Device", WBEM_FLAG_DEEP, {u"Nic \"0\"", u"Disk0"}},
      {u"Test_Device", WBEM_FLAG_SHALLOW | WBEM_FLAG_RETURN_IMMEDIATELY, {u"Nic \"0\""}},
      {u"Test_Setting", WBEM_FLAG_DEEP, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8FromU16(c.cls));
    ComPtr<IEnumWbemClassObject> e;
    Bstr cls(c.cls);
    ASSERT_EQ(cimv2_->CreateInstanceEnum(cls, c.flags, nullptr, e.Put()), S_OK);
    EXPECT_EQ(Drain(e.Get(), u"Name"), c.names);
    // At the end Next keeps answering WBEM_S_FALSE with nothing.
    IWbemClassObject* o = reinterpret_cast<IWbemClassObject*>(1);
    // n starts at 99 so the check shows that Next writes zero and does not leave it untouched.
    uint32_t n = 99;
    EXPECT_EQ(e->Next(60000, 1, &o, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    // Reset rewinds the enumerator, so the second Drain sees the same sequence again.
    ASSERT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(Drain(e.Get(), u"Name"), c.names);
  }
  // Several at once: fewer than asked is WBEM_S_FALSE; Skip moves on.
  ComPtr<IEnumWbemClassObject> e;
  Bstr cls(u"Test_Element");
  // With flags 0 the enumeration is deep here: Test_Element yields three instances, 2 + 1 across
  // the two Next calls below.
  ASSERT_EQ(cimv2_->CreateInstanceEnum(cls, 0, nullptr, e.Put()), S_OK);
  IWbemClassObject* batch[5] = {};
  uint32_t n = 0;
  EXPECT_EQ(e->Next(WBEM_INFINITE, 2, batch, &n), WBEM_S_NO_ERROR);
  EXPECT_EQ(n, 2u);
  // Each object Next returns is owned by the caller and must be released.
  for (uint32_t i = 0; i < n; ++i) batch[i]->Release();
  // Five are asked but only one is left, so n is 1 and the result is WBEM_S_FALSE, not an error.
  EXPECT_EQ(e->Next(WBEM_INFINITE, 5, batch, &n), WBEM_S_FALSE);
  EXPECT_EQ(n, 1u);
  batch[0]->Release();
  ASSERT_EQ(e->Reset(), S_OK);
  // Skipping two of the three after Reset leaves only Disk0.
  EXPECT_EQ(e->Skip(WBEM_INFINITE, 2), WBEM_S_NO_ERROR);
  EXPECT_EQ(Drain(e.Get(), u"Name"), (std::vector<std::u16string>{u"Disk0"}));
  // The count pointer is required whenever objects are asked for, and a negative timeout other
  // than WBEM_INFINITE is refused.
  EXPECT_EQ(e->Next(WBEM_INFINITE, 1, batch, nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(e->Next(-2, 1, batch, &n), WBEM_E_INVALID_PARAMETER);
}

TEST_F(WbemInterfaces, InstancesAreSnapshots) {
  // A later write to the repository does not reach an object fetched before.
  std::shared_ptr<wmi::Object> changed;
  // The instance is built and stored through the repository directly, bypassing the COM objects.
  // UPDATE_ONLY replaces the existing Disk0 because the Name key matches.
  ASSERT_EQ(repo_->SpawnInstance(u"root\\cimv2", u"Test_Disk", &changed), S_OK);
  ASSERT_EQ(changed->Set(u"Name", wmi::CimValue::Scalar(std::u16string(u"Disk0"))), S_OK);
  ASSERT_EQ(changed->Set(u"Speed", wmi::CimValue::Scalar(uint64_t{1})), S_OK);
  ASSERT_EQ(repo_->PutInstance(u"root\\cimv2", *changed, WBEM_FLAG_UPDATE_ONLY), S_OK);
  Var old;
  ASSERT_EQ(disk_->Get(u"Speed", 0, &old, nullptr, nullptr), S_OK);
  // disk_ was fetched in SetUp and still holds 600; only a new fetch sees 1.
  EXPECT_EQ(old.v.lVal, 600);
  ComPtr<IWbemClassObject> fresh = Fetch(cimv2_.Get(), u"Test_Disk.Name=\"Disk0\"");
  Var now;
  ASSERT_EQ(fresh->Get(u"Speed", 0, &now, nullptr, nullptr), S_OK);
  EXPECT_EQ(now.v.lVal, 1);

  // Put changes this object only, and a clone is independent of it.
  ComPtr<IWbemClassObject> clone;
  // Cloned before the Put, so the clone keeps Speed at 1.
  ASSERT_EQ(fresh->Clone(clone.Put()), S_OK);
  Var speed;
  speed.v.vt = VT_I4;
  speed.v.lVal = 42;
  ASSERT_EQ(fresh->Put(u"Speed", 0, &speed, 0), S_OK);
  Var cloned, stored;
  ASSERT_EQ(clone->Get(u"Speed", 0, &cloned, nullptr, nullptr), S_OK);
  EXPECT_EQ(cloned.v.lVal, 1);
  wmi::ObjectRef inRepo;
  ASSERT_EQ(repo_->GetInstance(u"root\\cimv2", u"Test_Disk.Name=\"Disk0\"", &inRepo), S_OK);
  // The repository still holds 1, because Put changed only the fetched object; unsigned integers
  // are stored as uint64.
  EXPECT_EQ(std::get<uint64_t>(inRepo->Find(u"Speed")->items[0]), 1u);
  // PutInstance stores it.
  ASSERT_EQ(cimv2_->PutInstance(fresh.Get(), WBEM_FLAG_CREATE_OR_UPDATE, nullptr, nullptr), S_OK);
  ASSERT_EQ(repo_->GetInstance(u"root\\cimv2", u"Test_Disk.Name=\"Disk0\"", &inRepo), S_OK);
  EXPECT_EQ(std::get<uint64_t>(inRepo->Find(u"Speed")->items[0]), 42u);
}

// One VARIANT put into one property: what Get reads back, or the refusal.
struct PutCase {
  const char16_t* property;
  VARTYPE vt;
  int64_t number;
  const char16_t* text;
  HRESULT hr;
  VARTYPE readVt;
  int64_t readNumber;
  const char16_t* readText;
};

TEST_F(WbemInterfaces, PutCoercesCompatibleValuesAndRefusesTheRest) {
  // Worked cases: Rpm (uint16) takes VT_I2 -1 as the bits 0xFFFF and reads back 65535 as VT_I4,
  // but refuses VT_I4 70000 and -1. Speed (uint32) keeps VT_I4 -1 and reads 4000000000 back as its
  // int32 bits. Heads (uint8) turns VT_I1 -1 into 255. Temperature (sint8) accepts -128 and
  // refuses 128. Text is parsed for integers with range checks, so "18446744073709551616"
  // overflows uint64. VT_NULL and VT_EMPTY both clear to VT_NULL.
  const PutCase cases[] = {
      // The 16- and 32-bit unsigned types take the signed words' bits,
      // as the mapper writes them.
      {u"Rpm", VT_I2, -1, nullptr, S_OK, VT_I4, 65535, nullptr},
      {u"Rpm", VT_I4, 5, nullptr, S_OK, VT_I4, 5, nullptr},
      {u"Rpm", VT_I4, 70000, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Rpm", VT_I4, -1, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Speed", VT_I4, -1, nullptr, S_OK, VT_I4, -1, nullptr},
      {u"Speed", VT_UI4, 4000000000, nullptr, S_OK, VT_I4, static_cast<int32_t>(4000000000u), nullptr},
      {u"Speed", VT_I8, -1, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Heads", VT_UI1, 3, nullptr, S_OK, VT_UI1, 3, nullptr},
      {u"Heads", VT_I1, -1, nullptr, S_OK, VT_UI1, 255, nullptr},
      {u"Heads", VT_I2, 256, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Temperature", VT_I2, -128, nullptr, S_OK, VT_I2, -128, nullptr},
      {u"Temperature", VT_I2, 128, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Level", VT_UI4, 0x80000000, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Level", VT_BSTR, 0, u"-17", S_OK, VT_I4, -17, nullptr},
      // 64-bit integers travel as decimal text.
      {u"Size", VT_BSTR, 0, u"18446744073709551615", S_OK, VT_BSTR, 0, u"18446744073709551615"},
      {u"Size", VT_BSTR, 0, u"-1", WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Size", VT_BSTR, 0, u"12x", WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Size", VT_BSTR, 0, u"18446744073709551616", WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Size", VT_I4, 5, nullptr, S_OK, VT_BSTR, 0, u"5"},
      {u"Size", VT_I8, -1, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Delta", VT_BSTR, 0, u"-5", S_OK, VT_BSTR, 0, u"-5"},
      {u"Delta", VT_UI8, -1, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Removable", VT_BOOL, 1, nullptr, S_OK, VT_BOOL, VARIANT_TRUE, nullptr},
      {u"Removable", VT_I4, 0, nullptr, S_OK, VT_BOOL, VARIANT_FALSE, nullptr},
      {u"Removable", VT_BSTR, 0, u"TRUE", WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Name", VT_BSTR, 0, u"Disk9", S_OK, VT_BSTR, 0, u"Disk9"},
      {u"Name", VT_I4, 5, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Installed", VT_BSTR, 0, u"20270101000000.000000+000", S_OK, VT_BSTR, 0, u"20270101000000.000000+000"},
      {u"Installed", VT_BSTR, 0, u"2027", WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Letter", VT_BSTR, 0, u"Z", S_OK, VT_I2, 'Z', nullptr},
      {u"Letter", VT_BSTR, 0, u"ZZ", WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Labels", VT_BSTR, 0, u"one", WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
      {u"Name", VT_NULL, 0, nullptr, S_OK, VT_NULL, 0, nullptr},
      {u"Size", VT_EMPTY, 0, nullptr, S_OK, VT_NULL, 0, nullptr},
      {u"Name", VT_DATE, 0, nullptr, WBEM_E_TYPE_MISMATCH, 0, 0, nullptr},
  };
  for (const PutCase& c : cases) {
    // The trace names the property, the input VARTYPE and the number, since several cases share
    // one property.
    SCOPED_TRACE(Utf8FromU16(c.property) + " vt " + std::to_string(c.vt) + " " + std::to_string(c.number));
    ComPtr<IWbemClassObject> o;
    // Each case works on a fresh clone, so no case sees an earlier case's value and disk_ is
    // unchanged.
    ASSERT_EQ(disk_->Clone(o.Put()), S_OK);
    Var before;
    // The value before the Put, compared against below when the Put is refused.
    ASSERT_EQ(o->Get(c.property, 0, &before, nullptr, nullptr), S_OK);
    Var in;
    in.v.vt = c.vt;
    if (c.vt == VT_BSTR) {
      in.v.bstrVal = SysAllocString(c.text);
    } else {
      // One 64-bit assignment sets the integer for every width; on a little-endian target, the
      // narrower member that vt selects holds the number's low-order part.
      in.v.llVal = c.number;
    }
    ASSERT_EQ(o->Put(c.property, 0, &in, 0), c.hr);
    Var out;
    ASSERT_EQ(o->Get(c.property, 0, &out, nullptr, nullptr), S_OK);
    if (FAILED(c.hr)) {
      // The property keeps its value.
      EXPECT_EQ(out.v.vt, before.v.vt);
      // BSTR and array values are pointers that differ between Gets, so only the other kinds are
      // compared by value.
      bool pointer = out.v.vt == VT_BSTR || (out.v.vt & VT_ARRAY) != 0;
      if (!pointer) {
        EXPECT_EQ(out.v.llVal, before.v.llVal);
      }
      continue;
    }
    ASSERT_EQ(out.v.vt, c.readVt);
    switch (c.readVt) {
      case VT_I2: EXPECT_EQ(out.v.iVal, c.readNumber); break;
      case VT_I4: EXPECT_EQ(out.v.lVal, c.readNumber); break;
      case VT_UI1: EXPECT_EQ(out.v.bVal, c.readNumber); break;
      case VT_BOOL: EXPECT_EQ(out.v.boolVal, c.readNumber); break;
      case VT_BSTR: EXPECT_EQ(BstrText(out.v.bstrVal), c.readText); break;
      default: break;
    }
  }
}

TEST_F(WbemInterfaces, PutTakesArraysObjectsAndChecksTheStatedType) {
  // uint32[] from VT_I4 elements by their bits.
  Var arr;
  arr.v.vt = VT_ARRAY | VT_I4;
  // A zero-based vector of two elements; pvData is written directly to fill it.
  arr.v.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  static_cast<int32_t*>(arr.v.parray->pvData)[0] = -1;
  static_cast<int32_t*>(arr.v.parray->pvData)[1] = 9;
  // The stated type matches the property, so it passes the check the later Puts show failing.
  ASSERT_EQ(disk_->Put(u"Counters", 0, &arr, CIM_UINT32 | CIM_FLAG_ARRAY), S_OK);
  wmi::ObjectRef snap = wmi::SnapshotOf(disk_.Get());
  // -1 was accepted by its bits and is stored as the uint32 maximum, 4294967295.
  EXPECT_EQ(std::get<uint64_t>(snap->Find(u"Counters")->items[0]), 4294967295u);
  // An array of VARIANTs, element by element; one bad element refuses all.
  Var mixed;
  mixed.v.vt = VT_ARRAY | VT_VARIANT;
  mixed.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  auto* elems = static_cast<VARIANT*>(mixed.v.parray->pvData);
  elems[0].vt = VT_BSTR;
  elems[0].bstrVal = SysAllocString(u"x");
  elems[1].vt = VT_I4;
  elems[1].lVal = 1;
  // Labels refuses the VT_I4 element and Counters the VT_BSTR one, so in neither case is any
  // element stored; a scalar property refuses a whole array.
  EXPECT_EQ(disk_->Put(u"Labels", 0, &mixed, 0), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(disk_->Put(u"Counters", 0, &mixed, 0), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(disk_->Put(u"Name", 0, &arr, 0), WBEM_E_TYPE_MISMATCH);

  // An embedded object from a spawned instance; a foreign one is refused.
  ComPtr<IWbemClassObject> settingClass = Fetch(cimv2_.Get(), u"Test_Setting");
  ComPtr<IWbemClassObject> setting;
  // SpawnInstance gives a blank instance of Test_Setting, which has no stored instances of its
  // own.
  ASSERT_EQ(settingClass->SpawnInstance(0, setting.Put()), S_OK);
  Var label;
  label.v.vt = VT_BSTR;
  label.v.bstrVal = SysAllocString(u"spawned");
  ASSERT_EQ(setting->Put(u"Label", 0, &label, 0), S_OK);
  ComPtr<IWbemClassObject> holder = Fetch(cimv2_.Get(), u"Test_Holder.Id=7");
  Var obj;
  obj.v.vt = VT_UNKNOWN;
  obj.v.punkVal = setting.Get();
  // A separate reference for the VARIANT to hold, apart from the one setting keeps.
  setting->AddRef();
  ASSERT_EQ(holder->Put(u"Primary", 0, &obj, 0), S_OK);
  Var back;
  ASSERT_EQ(holder->Get(u"Primary", 0, &back, nullptr, nullptr), S_OK);
  ComPtr<IWbemClassObject> inner;
  ASSERT_EQ(back.v.punkVal->QueryInterface(IWbemClassObject::kIid, inner.PutVoid()), S_OK);
  // Get hands back an embedded object that still carries the Label set before the Put.
  EXPECT_EQ(GetText(inner.Get(), u"Label"), u"spawned");
  Var notObject;
  notObject.v.vt = VT_UNKNOWN;
  notObject.v.punkVal = cimv2_.Get();
  cimv2_->AddRef();
  // An IUnknown that is not a class object, here the services object, is refused for an object
  // property.
  EXPECT_EQ(holder->Put(u"Primary", 0, &notObject, 0), WBEM_E_TYPE_MISMATCH);

  // The stated CIM type must be the property's; system and unknown names.
  Var text;
  text.v.vt = VT_BSTR;
  text.v.bstrVal = SysAllocString(u"x");
  // A stated type that differs from the property's is refused; 0, as in the other Puts, states no
  // type.
  EXPECT_EQ(disk_->Put(u"Name", 0, &text, CIM_SINT32), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(disk_->Put(u"Name", 0, &text, CIM_STRING), S_OK);
  // System properties are read-only, and unknown names are not found.
  EXPECT_EQ(disk_->Put(u"__CLASS", 0, &text, 0), WBEM_E_READ_ONLY);
  EXPECT_EQ(disk_->Put(u"Nothing", 0, &text, 0), WBEM_E_NOT_FOUND);
  // SpawnInstance only from a class.
  ComPtr<IWbemClassObject> spawned;
  // disk_ is an instance, and spawning needs a class object.
  EXPECT_EQ(disk_->SpawnInstance(0, spawned.Put()), WBEM_E_INVALID_OPERATION);
}

TEST_F(WbemInterfaces, PutInstanceCreatesAndUpdatesByItsFlags) {
  ComPtr<IWbemClassObject> cls = Fetch(cimv2_.Get(), u"Test_Element");
  ComPtr<IWbemClassObject> inst;
  ASSERT_EQ(cls->SpawnInstance(0, inst.Put()), S_OK);
  // The key Name is still unset, so the instance cannot be stored.
  EXPECT_EQ(cimv2_->PutInstance(inst.Get(), 0, nullptr, nullptr), WBEM_E_ILLEGAL_NULL);
  Var name;
  name.v.vt = VT_BSTR;
  name.v.bstrVal = SysAllocString(u"New");
  ASSERT_EQ(inst->Put(u"Name", 0, &name, 0), S_OK);
  // UPDATE_ONLY needs an existing instance with the same key, and CREATE_ONLY needs there to be
  // none; the four calls go through both cases in turn.
  EXPECT_EQ(cimv2_->PutInstance(inst.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), WBEM_E_NOT_FOUND);
  EXPECT_EQ(cimv2_->PutInstance(inst.Get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), S_OK);
  EXPECT_EQ(cimv2_->PutInstance(inst.Get(), WBEM_FLAG_CREATE_ONLY, nullptr, nullptr), WBEM_E_ALREADY_EXISTS);
  EXPECT_EQ(cimv2_->PutInstance(inst.Get(), WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);
  Bstr path(u"Test_Element.Name=\"new\"");
  // The key was stored as "New", yet the lower-case path finds it; the null out pointer makes this
  // an existence check only.
  EXPECT_EQ(cimv2_->GetObject(path, 0, nullptr, nullptr, nullptr), S_OK);
  // A class object is not an instance, and null is refused outright.
  EXPECT_EQ(cimv2_->PutInstance(cls.Get(), 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(cimv2_->PutInstance(nullptr, 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  // An instance of another namespace's class is not this namespace's.
  ComPtr<IWbemServices> mapping = Connect(repo_, u"root\\DmiNodes\\MappedToDmi");
  // The instance's class belongs to root\cimv2, not to the namespace it is offered to.
  EXPECT_EQ(mapping->PutInstance(inst.Get(), 0, nullptr, nullptr), WBEM_E_INVALID_CLASS);
}

TEST_F(WbemInterfaces, UnknownNamesGiveTheirCodes) {
  ComPtr<IWbemLocator> locator;
  // A locator over the fixture's repository, not the process one.
  ASSERT_EQ(wmi::NewLocator(repo_, locator.Put()), S_OK);
  struct Connection {
    const char16_t* resource;
    HRESULT hr;
  };
  // Accepted forms include backslashes, the \\. prefix, forward slashes with localhost, a trailing
  // slash and any case. An empty name is an unknown namespace, and another server's name gives
  // RPC_S_SERVER_UNAVAILABLE.
  const Connection connections[] = {
      {u"root\\cimv2", S_OK},
      {u"\\\\.\\root\\cimv2", S_OK},
      {u"//localhost/ROOT/CIMV2", S_OK},
      {u"root/DmiNodes/MappedToDmi/", S_OK},
      {u"root\\nowhere", WBEM_E_INVALID_NAMESPACE},
      {u"", WBEM_E_INVALID_NAMESPACE},
      {u"\\\\elsewhere\\root\\cimv2", RPC_S_SERVER_UNAVAILABLE},
  };
  for (const Connection& c : connections) {
    SCOPED_TRACE(Utf8FromU16(c.resource));
    ComPtr<IWbemServices> s;
    Bstr resource(c.resource);
    EXPECT_EQ(locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, s.Put()), c.hr);
    // The services pointer is filled only on success.
    EXPECT_EQ(static_cast<bool>(s), SUCCEEDED(c.hr));
  }
  ComPtr<IWbemServices> s;
  EXPECT_EQ(locator->ConnectServer(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, s.Put()),
            WBEM_E_INVALID_PARAMETER);

  struct Lookup {
    const char16_t* path;
    HRESULT hr;
  };
  // A missing class is NOT_FOUND, but an instance path naming a missing class is INVALID_CLASS. A
  // key with no value is a malformed path, and a namespace prefix in the path is resolved as well.
  const Lookup lookups[] = {
      {u"Test_Element", S_OK},
      {u"No_Such_Class", WBEM_E_NOT_FOUND},
      {u"Test_Element.Name=\"Nobody\"", WBEM_E_NOT_FOUND},
      {u"No_Such_Class.Name=\"x\"", WBEM_E_INVALID_CLASS},
      {u"Test_Element.Name=", WBEM_E_INVALID_OBJECT_PATH},
      {u"root\\nowhere:Test_Element", WBEM_E_INVALID_NAMESPACE},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(Utf8FromU16(l.path));
    Bstr path(l.path);
    ComPtr<IWbemClassObject> o;
    EXPECT_EQ(cimv2_->GetObject(path, 0, nullptr, o.Put(), nullptr), l.hr);
    EXPECT_EQ(static_cast<bool>(o), SUCCEEDED(l.hr));
    // A null out pointer only checks.
    EXPECT_EQ(cimv2_->GetObject(path, 0, nullptr, nullptr, nullptr), l.hr);
  }
  ComPtr<IEnumWbemClassObject> e;
  Bstr nosuch(u"No_Such_Class");
  // CreateInstanceEnum reports an unknown class as INVALID_CLASS, where GetObject on a bare class
  // name gives NOT_FOUND.
  EXPECT_EQ(cimv2_->CreateInstanceEnum(nosuch, 0, nullptr, e.Put()), WBEM_E_INVALID_CLASS);
  Bstr wql(u"WQL"), sql(u"SQL"), good(u"select * from Test_Element"), bad(u"select from");
  // Only WQL is accepted as the query language; a malformed WQL text gets its own code.
  EXPECT_EQ(cimv2_->ExecQuery(sql, good, 0, nullptr, e.Put()), WBEM_E_INVALID_QUERY_TYPE);
  EXPECT_EQ(cimv2_->ExecQuery(wql, bad, 0, nullptr, e.Put()), WBEM_E_INVALID_QUERY);
  EXPECT_EQ(cimv2_->ExecQuery(wql, good, 0, nullptr, e.Put()), S_OK);
}

// A sink that only counts.
class NullSink final : public ComObject<IWbemObjectSink> {
 public:
  // Accepts every call and keeps nothing; the tests need only a valid sink pointer.
  HRESULT Indicate(int32_t, IWbemClassObject**) override { return S_OK; }
  HRESULT SetStatus(int32_t, HRESULT, BSTR, IWbemClassObject*) override { return S_OK; }
};

// Records what the services hand to the notification provider.
class RecordingProvider final : public wmi::NotificationProvider {
 public:
  // Records the namespace and the query joined by '|'; the language and flags are not recorded.
  HRESULT Subscribe(std::u16string_view ns, std::u16string_view, std::u16string_view query, int32_t,
                    IWbemObjectSink*) override {
    calls.push_back(std::u16string(ns) + u"|" + std::u16string(query));
    return S_OK;
  }
  // Recorded with a "cancel|" prefix so it can be told apart from a subscription.
  HRESULT Cancel(std::u16string_view ns, IWbemObjectSink*) override {
    calls.push_back(u"cancel|" + std::u16string(ns));
    return S_OK;
  }
  std::vector<std::u16string> calls;
};

// Without an installed provider, both notification calls are NOT_SUPPORTED; after
// SetNotificationProvider they are forwarded to the provider.
TEST_F(WbemInterfaces, NotificationCallsGoToTheInstalledProvider) {
  ComPtr<NullSink> sink(new NullSink);
  Bstr wql(u"WQL"), query(u"select * from __InstanceCreationEvent within 1 where TargetInstance isa \"X\"");
  EXPECT_EQ(cimv2_->ExecNotificationQueryAsync(wql, query, 0, nullptr, sink.Get()), WBEM_E_NOT_SUPPORTED);
  EXPECT_EQ(cimv2_->CancelAsyncCall(sink.Get()), WBEM_E_NOT_SUPPORTED);
  auto provider = std::make_shared<RecordingProvider>();
  repo_->SetNotificationProvider(provider);
  EXPECT_EQ(cimv2_->ExecNotificationQueryAsync(wql, query, 0, nullptr, sink.Get()), S_OK);
  EXPECT_EQ(cimv2_->CancelAsyncCall(sink.Get()), S_OK);
  // The call with a null sink is refused before it reaches the provider, which is why exactly two
  // calls are recorded.
  EXPECT_EQ(cimv2_->ExecNotificationQueryAsync(wql, query, 0, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
  ASSERT_EQ(provider->calls.size(), 2u);
  // 11 is the length of "root\cimv2|": ten characters of namespace plus the separator.
  EXPECT_EQ(provider->calls[0].substr(0, 11), u"root\\cimv2|");
  EXPECT_EQ(provider->calls[1], u"cancel|root\\cimv2");
}

TEST(WbemLocator, CoCreateInstanceGivesTheProcessRepository) {
  // The process's repository loads the folder DMI_WMI_DIR names.
  ASSERT_TRUE(SetEnv("DMI_WMI_DIR", wmitest::FixtureDir("two_namespaces")));
  wmi::RegisterWbemLocator();
  ComPtr<IWbemLocator> locator;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IWbemLocator::kIid,
                             locator.PutVoid()),
            S_OK);
  ComPtr<IWbemServices> services;
  Bstr ns(u"root\\DmiNodes\\MappedToDmi");
  ASSERT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put()), S_OK);
  Bstr lexicon(u"Lexicon");
  // Lexicon is found in this namespace through the locator, which shows the fixture folder was
  // loaded.
  EXPECT_EQ(services->GetObject(lexicon, 0, nullptr, nullptr, nullptr), S_OK);
  // The process's repository carries the event classes (its event service
  // is installed before the folder loads).
  Bstr extrinsic(u"__ExtrinsicEvent");
  EXPECT_EQ(services->GetObject(extrinsic, 0, nullptr, nullptr, nullptr), S_OK);

  // The proxy's security, as the mapper reads and sets it.
  ComPtr<IClientSecurity> security;
  // The services object is also asked for IClientSecurity, as callers do before setting the proxy
  // blanket.
  ASSERT_EQ(services.As(&security), S_OK);
  uint32_t level = 0, imp = 0;
  // QueryBlanket reports RPC_S_BINDING_HAS_NO_AUTH but still fills in the levels, which are then
  // passed back to CoSetProxyBlanket unchanged.
  EXPECT_EQ(security->QueryBlanket(services.Get(), nullptr, nullptr, nullptr, &level, &imp, nullptr, nullptr),
            RPC_S_BINDING_HAS_NO_AUTH);
  EXPECT_EQ(level, RPC_C_AUTHN_LEVEL_NONE);
  EXPECT_EQ(imp, RPC_C_IMP_LEVEL_IDENTIFY);
  EXPECT_EQ(CoSetProxyBlanket(services.Get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, level, imp,
                              nullptr, EOAC_NONE),
            S_OK);
  // Both interfaces are one object.
  ComPtr<IWbemServices> again;
  ASSERT_EQ(security.As(&again), S_OK);
  // The interface pointers compare equal, so both interfaces are served by the same object.
  EXPECT_EQ(again.Get(), services.Get());
}

}  // namespace
}  // namespace platform
