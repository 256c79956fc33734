// Helpers of the WMI stand-in's tests: fixture folders, owned BSTRs and
// VARIANTs, and reading a property of a class object.
#ifndef TESTS_PLATFORM_WMI_WMI_TEST_UTIL_H_
#define TESTS_PLATFORM_WMI_WMI_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/os/text.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/wbem_interfaces.h"

namespace platform::wmitest {

inline std::string FixtureDir(const std::string& name) {
  return std::string(DMI_SOURCE_DIR) + "/tests/platform/wmi/fixtures/" + name;
}

// A repository with the fixture folder `name` loaded; every file must load.
inline std::shared_ptr<wmi::Repository> LoadedRepository(const std::string& name = "two_namespaces") {
  auto repo = std::make_shared<wmi::Repository>();
  std::vector<wmi::MofError> errors;
  HRESULT hr = wmi::LoadMofFolder(*repo, FixtureDir(name), &errors);
  EXPECT_EQ(hr, S_OK);
  for (const wmi::MofError& e : errors) ADD_FAILURE() << e.ToString();
  return repo;
}

// An owned BSTR.
class Bstr {
 public:
  explicit Bstr(std::u16string_view s) : s_(SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()))) {}
  ~Bstr() { SysFreeString(s_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return s_; }  // NOLINT: passed where the interfaces take BSTR

 private:
  BSTR s_;
};

// An owned VARIANT, cleared when it goes.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { (void)VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  VARIANT* operator&() { return &v; }  // NOLINT: reads as the out-parameter it is
};

inline std::u16string BstrText(BSTR b) {
  return b == nullptr ? std::u16string() : std::u16string(b, SysStringLen(b));
}

// The BSTRs of a SAFEARRAY of BSTR, in order.
inline std::vector<std::u16string> Strings(SAFEARRAY* psa) {
  std::vector<std::u16string> out;
  if (psa == nullptr) return out;
  auto* data = static_cast<BSTR*>(psa->pvData);
  for (uint32_t i = 0; i < psa->rgsabound[0].cElements; ++i) out.push_back(BstrText(data[i]));
  return out;
}

// Property `name` of `o` as text (VT_BSTR), or "<vt N>" for another type.
inline std::u16string GetText(IWbemClassObject* o, const char16_t* name) {
  Var v;
  if (FAILED(o->Get(name, 0, &v, nullptr, nullptr))) return u"<failed>";
  if (v.v.vt != VT_BSTR) return u"<vt " + U16FromUtf8(std::to_string(v.v.vt)) + u">";
  return BstrText(v.v.bstrVal);
}

inline ComPtr<IWbemServices> Connect(std::shared_ptr<wmi::Repository> repo, const char16_t* ns) {
  ComPtr<IWbemLocator> locator;
  EXPECT_EQ(wmi::NewLocator(std::move(repo), locator.Put()), S_OK);
  ComPtr<IWbemServices> services;
  Bstr resource(ns);
  EXPECT_EQ(locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put()),
            S_OK);
  return services;
}

// The values of property `name` of every object an enumerator gives.
inline std::vector<std::u16string> Drain(IEnumWbemClassObject* e, const char16_t* name) {
  std::vector<std::u16string> out;
  for (;;) {
    IWbemClassObject* o = nullptr;
    uint32_t n = 0;
    HRESULT hr = e->Next(WBEM_INFINITE, 1, &o, &n);
    if (n == 0) {
      EXPECT_EQ(hr, WBEM_S_FALSE);
      return out;
    }
    out.push_back(GetText(o, name));
    o->Release();
  }
}

}  // namespace platform::wmitest

#endif  // TESTS_PLATFORM_WMI_WMI_TEST_UTIL_H_
