// What the tests of the mapper's WMI side and core share: a scratch folder
// with the string table (Wendle) and the log, a repository of the WMI
// stand-in behind a locator that counts connections and object fetches,
// and fakes of the core and of the value translation.
#ifndef TESTS_MAPPER_WMI_WMI_SIDE_FIXTURE_H_
#define TESTS_MAPPER_WMI_WMI_SIDE_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mapper/core/core_links.h"
#include "mapper/core/dll_mgr.h"
#include "mapper/core/dll_mgr_api.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/mapping_plugin.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/com/com_ptr.h"
#include "platform/com/com_runtime.h"
#include "platform/com/utf16.h"
#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/sync.h"
#include "platform/os/text.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"

namespace mappertest {

using platform::BSTR;
using platform::HRESULT;

// Services that forward to the stand-in's and count what the mapper asks.
class CountingServices final : public platform::ComObject<platform::IWbemServices> {
 public:
  // Tallies shared by every services object that one locator state hands out, so all connections
  // add to one record. mu guards every field.
  struct Counts {
    std::mutex mu;
    // Counted before forwarding, so calls that fail still count.
    int getObject = 0;
    std::vector<std::u16string> enumerations;  // every CreateInstanceEnum class
    std::vector<std::u16string> paths;    // every GetObject path
    std::vector<std::u16string> queries;  // every ExecQuery text
    // While this is not S_OK, PutInstance returns it and never forwards, so the repository is
    // unchanged.
    HRESULT putInstanceFault = platform::S_OK;  // what PutInstance answers instead
  };
  // Wraps the repository's services and records into the shared counts.
  CountingServices(platform::IWbemServices* inner, std::shared_ptr<Counts> counts)
      : inner_(platform::ComPtr<platform::IWbemServices>::Retain(inner)), counts_(std::move(counts)) {}

  // Only IUnknown and IWbemServices resolve to this wrapper; every other interface is asked of the
  // inner object.
  HRESULT QueryInterface(const platform::IID& iid, void** out) override {
    if (iid == platform::IID_IUnknown || iid == platform::IWbemServices::kIid) {
      AddRef();
      *out = static_cast<platform::IWbemServices*>(this);
      return platform::S_OK;
    }
    return inner_->QueryInterface(iid, out);
  }
  // The path is recorded, with null kept as an empty string, before the call is forwarded; the
  // lock is released first so the inner call runs without holding mu.
  HRESULT GetObject(const BSTR path, int32_t flags, platform::IWbemContext* context,
                    platform::IWbemClassObject** object, platform::IWbemCallResult** result) override {
    {
      std::lock_guard<std::mutex> lock(counts_->mu);
      ++counts_->getObject;
      counts_->paths.emplace_back(path != nullptr ? path : u"");
    }
    return inner_->GetObject(path, flags, context, object, result);
  }
  // The fault is read under the lock, and the early return skips the inner object entirely.
  HRESULT PutInstance(platform::IWbemClassObject* instance, int32_t flags,
                      platform::IWbemContext* context, platform::IWbemCallResult** result) override {
    {
      std::lock_guard<std::mutex> lock(counts_->mu);
      if (counts_->putInstanceFault != platform::S_OK) return counts_->putInstanceFault;
    }
    return inner_->PutInstance(instance, flags, context, result);
  }
  // Records the class name of each enumeration, null as empty, then forwards.
  HRESULT CreateInstanceEnum(const BSTR className, int32_t flags, platform::IWbemContext* context,
                             platform::IEnumWbemClassObject** result) override {
    {
      std::lock_guard<std::mutex> lock(counts_->mu);
      counts_->enumerations.emplace_back(className != nullptr ? className : u"");
    }
    return inner_->CreateInstanceEnum(className, flags, context, result);
  }
  // Only the query text is recorded; the language is passed on unrecorded.
  HRESULT ExecQuery(const BSTR language, const BSTR query, int32_t flags,
                    platform::IWbemContext* context, platform::IEnumWbemClassObject** result) override {
    {
      std::lock_guard<std::mutex> lock(counts_->mu);
      counts_->queries.emplace_back(query != nullptr ? query : u"");
    }
    return inner_->ExecQuery(language, query, flags, context, result);
  }
  // Notification subscriptions and their cancellation pass straight through and are not counted.
  HRESULT ExecNotificationQueryAsync(const BSTR language, const BSTR query, int32_t flags,
                                     platform::IWbemContext* context,
                                     platform::IWbemObjectSink* sink) override {
    return inner_->ExecNotificationQueryAsync(language, query, flags, context, sink);
  }
  HRESULT CancelAsyncCall(platform::IWbemObjectSink* sink) override {
    return inner_->CancelAsyncCall(sink);
  }

 private:
  platform::ComPtr<platform::IWbemServices> inner_;
  std::shared_ptr<Counts> counts_;
};

// The locator CoCreateInstance gives while a TestWmi lives.
class CountingLocator final : public platform::ComObject<platform::IWbemLocator> {
 public:
  // Only the namespace and the out pointer are used; the other arguments are ignored.
  HRESULT ConnectServer(const BSTR resource, const BSTR, const BSTR, const BSTR, int32_t,
                        const BSTR, platform::IWbemContext*, platform::IWbemServices** out) override;
};

// State of one TestWmi, reached by the locator through CurrentWmi: the repository, the shared
// services counts, and the connections per namespace.
struct TestWmiState {
  std::shared_ptr<platform::wmi::Repository> repo;
  std::shared_ptr<CountingServices::Counts> counts = std::make_shared<CountingServices::Counts>();
  std::mutex mu;
  // Keys are lower-cased, so namespaces differing only in case share a count.
  std::map<std::u16string, int> connects;  // by namespace, folded
};
// One process-wide slot, set by TestWmi's constructor and cleared by its destructor; the locator
// reads it on each connection.
inline std::shared_ptr<TestWmiState>& CurrentWmi() {
  static std::shared_ptr<TestWmiState> state;
  return state;
}

inline HRESULT CountingLocator::ConnectServer(const BSTR resource, const BSTR, const BSTR,
                                              const BSTR, int32_t, const BSTR,
                                              platform::IWbemContext*,
                                              platform::IWbemServices** out) {
  // A copy of the shared pointer keeps the state alive for this call even if the slot is reset
  // meanwhile.
  std::shared_ptr<TestWmiState> state = CurrentWmi();
  *out = nullptr;
  const std::u16string ns = resource != nullptr ? resource : u"";
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // Counted before the services are created, so failed connections are counted too.
    ++state->connects[platform::U16ToLower(ns)];
  }
  platform::ComPtr<platform::IWbemServices> inner;
  HRESULT hr = platform::wmi::NewServices(state->repo, ns, inner.Put());
  if (platform::FAILED(hr)) return hr;
  *out = new CountingServices(inner.Get(), state->counts);
  return platform::S_OK;
}

// Factory registered for the locator class id; the caller gets the requested interface through
// QueryInterface on a new locator.
inline HRESULT NewCountingLocator(const platform::IID& iid, void** out) {
  platform::ComPtr<platform::IWbemLocator> locator(new CountingLocator());
  return locator->QueryInterface(iid, out);
}

// A repository loaded from `mof`, served through the counting locator.
class TestWmi {
 public:
  // `mof` loaded into a repository with the event classes, after the MOF
  // files of `folder` when one is given.
  explicit TestWmi(const std::string& mof, const std::string& folder = {}) {
    state_ = std::make_shared<TestWmiState>();
    state_->repo = std::make_shared<platform::wmi::Repository>();
    // The event classes go in first, then the folder's MOF files, then the test's own text, so the
    // test's text can refer to both.
    EXPECT_EQ(platform::S_OK, platform::wmi::AddEventClasses(*state_->repo));
    if (!folder.empty()) {
      std::vector<platform::wmi::MofError> errors;
      // Only the first MOF error is shown in the failure message; construction goes on regardless.
      EXPECT_EQ(platform::S_OK, platform::wmi::LoadMofFolder(*state_->repo, folder, &errors))
          << (errors.empty() ? std::string() : errors[0].ToString());
    }
    platform::wmi::MofError error;
    // The text loads into root\cimv2 unless it switches namespace; "test.mof" names it in error
    // messages.
    EXPECT_EQ(platform::S_OK,
              platform::wmi::LoadMofText(*state_->repo, mof, "test.mof", u"root\\cimv2", &error))
        << error.ToString();
    // The state is published before the factory is registered, so each locator created from now on
    // serves this repository.
    CurrentWmi() = state_;
    platform::CoRegisterClass(platform::CLSID_WbemLocator, &NewCountingLocator);
  }
  ~TestWmi() {
    // The factory is removed before the slot is cleared, so no locator is made for a cleared
    // state.
    platform::CoRegisterClass(platform::CLSID_WbemLocator, nullptr);
    CurrentWmi().reset();
  }
  int Connects(std::u16string_view ns) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // An unseen namespace is added with 0 and reported as 0; the lookup ignores case.
    return state_->connects[platform::U16ToLower(ns)];
  }
  int GetObjects() {
    std::lock_guard<std::mutex> lock(state_->counts->mu);
    return state_->counts->getObject;
  }
  // Paths, Enumerations and Queries return copies taken under the lock, so callers can read them
  // while the mapper keeps calling.
  std::vector<std::u16string> Paths() {
    std::lock_guard<std::mutex> lock(state_->counts->mu);
    return state_->counts->paths;
  }
  std::vector<std::u16string> Enumerations() {
    std::lock_guard<std::mutex> lock(state_->counts->mu);
    return state_->counts->enumerations;
  }
  std::vector<std::u16string> Queries() {
    std::lock_guard<std::mutex> lock(state_->counts->mu);
    return state_->counts->queries;
  }
  platform::wmi::Repository& repo() { return *state_->repo; }
  // Passing S_OK lets PutInstance forward again.
  void FailPutInstance(HRESULT hr) {
    std::lock_guard<std::mutex> lock(state_->counts->mu);
    state_->counts->putInstanceFault = hr;
  }
  // Uncounted services of a namespace.
  platform::ComPtr<platform::IWbemServices> Services(std::u16string_view ns) {
    platform::ComPtr<platform::IWbemServices> services;
    EXPECT_EQ(platform::S_OK, platform::wmi::NewServices(state_->repo, ns, services.Put()));
    return services;
  }
  // A new instance of `className` (one reference, the caller's).
  platform::IWbemClassObject* NewInstance(const char16_t* className) {
    platform::ComPtr<platform::IWbemClassObject> cls;
    platform::BSTR name = platform::SysAllocString(className);
    EXPECT_EQ(platform::S_OK, Services(u"root\\cimv2")->GetObject(name, 0, nullptr, cls.Put(), nullptr));
    // The name string is freed once the lookup has used it.
    platform::SysFreeString(name);
    platform::IWbemClassObject* instance = nullptr;
    if (cls) {
      EXPECT_EQ(platform::S_OK, cls->SpawnInstance(0, &instance));
    }
    return instance;
  }

 private:
  std::shared_ptr<TestWmiState> state_;
};

#ifdef DMI_MAPPER_FIXTURES
// The fixture machine's MOF folder.
inline std::string MachineFolder() { return std::string(DMI_MAPPER_FIXTURES) + "/machine"; }
#endif

// A scratch folder (mode 0700) holding a copy of Wendle and the log.
class ScratchFolder {
 public:
  explicit ScratchFolder(bool withStringTable = true) {
    char pattern[] = "/tmp/mapper-test-XXXXXX";
    // mkdtemp fills in the X's and creates the folder.
    dir_ = ::mkdtemp(pattern);
    if (withStringTable) {
      // The string table plugin is copied in because the toolbox links name this folder as their
      // plugin directory.
      const std::string wendle = std::string("libWendle") + kMappingPluginSuffix;
      std::filesystem::copy_file(platform::ProgramDirectory() + "/" + wendle, dir_ + "/" + wendle);
    }
    // The log is opened inside the folder, so each test reads only its own log lines.
    CEventLogger::Init(u"MapperTest", log().c_str(), 1);
  }
  ~ScratchFolder() {
    // The logger and the plugin manager are destroyed before the folder is removed. remove_all
    // takes an error code, so a failed removal does not throw from the destructor.
    CEventLogger::DestroyInstance();
    CDllMgr::DestroyInstance();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] std::string log() const { return dir_ + "/Tessaly.log"; }
  // Rereads the whole file on each call; an unreadable or absent log yields an empty string.
  [[nodiscard]] std::string Log() const {
    std::string text;
    (void)platform::ReadWholeFile(log(), &text);
    return text;
  }
  [[nodiscard]] int Count(const std::string& line) const {
    const std::string text = Log();
    int n = 0;
    // The search resumes one character past each match, so overlaps count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

 private:
  std::string dir_;
};

// The core as the WMI side sees it.
class FakeCoreState final : public CCoreState {
 public:
  // True only when the stop event is signalled within ms.
  bool WaitStop(uint32_t ms) override { return stop.Wait(ms) == platform::kWaitObject0; }
  bool StopRequested() const override { return stopRequest; }
  bool Terminating() const override { return false; }
  // Counts wake requests without waking anything.
  void WakeEventThread() override { ++wakes; }
  uint32_t LoggingLevel() const override { return loggingLevel; }
  CDllMgrInterface* Dlls() override { return ProcessDllMgr(); }

  platform::Event stop{true, false};
  std::atomic<bool> stopRequest{false};
  std::atomic<int> wakes{0};
  // Read by the code under test through LoggingLevel; tests set it before they start the work that
  // logs.
  uint32_t loggingLevel = 0;
};

// Translation by simple rules: the default value is the mapping's
// DmiDefaultValue as text; a display string is written as text, an integer
// as VT_I4; a keyword becomes the translation at the same index.
class FakeTranslation final : public CToolBoxTranslation {
 public:
  // No default text gives null; otherwise the text is handed over as a string variant and the
  // attribute is marked as having used its default.
  VariantInfo* GetDefaultValue(AttributeInfo* attribute) override {
    if (attribute->defaultValue.IsEmpty()) return nullptr;
    auto* v = new VariantInfo;
    platform::VARIANT text;
    platform::VariantInit(&text);
    text.vt = platform::VT_BSTR;
    text.bstrVal = attribute->defaultValue.ToBstr();
    (void)v->Replace(&text, 8);
    attribute->defaultUsed = 1;
    return v;
  }
  // Each call is counted and runs the hook first. Only a VT_I4 value is translated, by doubling
  // it, so 21 becomes 42; any other type returns false and stays as it was.
  bool ApplyUnitTranslation(const CDmiStringValue&, platform::IWbemClassObject*, uint32_t,
                            ValueInfo*, platform::VARIANT* value, uint32_t) override {
    ++unitTranslations;
    if (onUnitTranslation) onUnitTranslation();
    if (value->vt != platform::VT_I4) return false;
    value->lVal *= 2;
    return true;
  }
  void TranslateDMI2Variant(const DmiAttributeData* data, AttributeInfo*,
                            platform::VARIANT* out) override {
    (void)platform::VariantClear(out);
    if (data == nullptr) return;
    if (data->data.type == 8 && data->data.value.str != nullptr) {
      const DmiString* s = data->data.value.str;
      std::u16string text;
      // size counts the terminating byte, so one byte fewer is copied; each byte becomes one
      // UTF-16 unit, read unsigned so high bytes do not go negative.
      for (uint32_t i = 0; i + 1 < s->size; ++i) text.push_back(static_cast<unsigned char>(s->body[i]));
      out->vt = platform::VT_BSTR;
      out->bstrVal = platform::SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    } else if (data->data.type == 5) {
      out->vt = platform::VT_I4;
      out->lVal = data->data.value.integer;
    }
  }
  // Never translates; the result is always null.
  DmiAttributeData* TranslateVariant2DMI(VariantInfo*, AttributeInfo*) override { return nullptr; }
  // Only a string variant gives a language, as a new value the caller owns.
  CDmiStringValue* GetLanguage(const platform::VARIANT* value) override {
    if (value->vt != platform::VT_BSTR) return nullptr;
    return new CDmiStringValue(value->bstrVal);
  }
  // The two arrays are read in parallel by index, with the keyword array's length used for both. A
  // value equal to a keyword becomes its translation and one equal to a translation becomes its
  // keyword; the first match wins and no match leaves it as it was. With keywords {"a","b"} and
  // translations {"x","y"}, "y" becomes "b".
  void TranslateKeyword(platform::VARIANT* value, const platform::VARIANT* keywords,
                        const platform::VARIANT* translations) override {
    auto* a = static_cast<BSTR*>(keywords->parray->pvData);
    auto* b = static_cast<BSTR*>(translations->parray->pvData);
    for (uint32_t i = 0; i < keywords->parray->rgsabound[0].cElements; ++i) {
      const std::u16string_view v(value->bstrVal);
      BSTR other = v == std::u16string_view(a[i]) ? b[i] : v == std::u16string_view(b[i]) ? a[i] : nullptr;
      if (other != nullptr) {
        // The old string is freed before a copy of the match replaces it.
        platform::SysFreeString(value->bstrVal);
        value->bstrVal = platform::SysAllocString(other);
        return;
      }
    }
  }
  std::atomic<int> unitTranslations{0};
  std::function<void()> onUnitTranslation;  // set before the translation may run
};

// The management-application client, as tests set it up.
class FakeDmiMA final : public CDmiMA {
 public:
  const char* GetTypeName() const override { return "CDmiMA"; }
  uint32_t GetAttributeTypeByClass(const CDmiStringValue&, uint32_t) override { return 0; }
  DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue&) override { return nullptr; }
  // Each call is counted, and the result is whatever registerWorks holds at that moment; it also
  // sets the state that IsRegistered reports.
  bool Register() override {
    ++registerCalls;
    registered = registerWorks.load();
    return registered;
  }
  bool IsRegistered() override { return registered; }
  // The own component reads as 0 until a registration has worked.
  uint32_t GetOwnComponentId() override { return registered ? ownComponent.load() : 0; }
  void DeleteOwnComponent() override {}
  // Inhibit and enable calls are counted apart, both record the component they were given, and
  // both return 0.
  uint32_t InhibitHotwire(uint32_t component) override {
    ++inhibits;
    lastHotwire = component;
    return 0;
  }
  uint32_t RemoveHotwireInhibit(uint32_t component) override {
    ++enables;
    lastHotwire = component;
    return 0;
  }
  bool AddToHotwireList(uint32_t) override { return true; }
  bool RemoveFromHotwireList(uint32_t) override { return true; }
  void ClearHotwireList() override {}
  uint32_t ActivateMappedComponents(uint32_t) override {
    ++activations;
    return 0;
  }
  void Reconcile() override { ++reconciles; }
  // With the default keyAid of 0, no attribute is ever a key.
  bool IsKeyAttributeOfClass(const CDmiStringValue&, uint32_t aid) override {
    return aid != 0 && aid == keyAid;
  }
  uint32_t GetAttributeAccessByClass(const CDmiStringValue&, uint32_t) override { return 0; }

  std::atomic<bool> registerWorks{true};
  std::atomic<bool> registered{false};
  std::atomic<uint32_t> ownComponent{42};
  std::atomic<int> registerCalls{0};
  std::atomic<int> activations{0};
  std::atomic<int> reconciles{0};  // the event thread's settle ends with one
  std::atomic<int> inhibits{0};
  std::atomic<int> enables{0};
  std::atomic<uint32_t> lastHotwire{0};
  uint32_t keyAid = 0;
};

// A DmiString of ANSI text, alive as long as the object.
struct AnsiDmiString {
  // size includes the terminating byte that std::string keeps, so "abc" gives size 4. str.body
  // points into this object's own body, so str holds only while this object lives in place.
  explicit AnsiDmiString(std::string text) : body(std::move(text)) {
    str.size = static_cast<uint32_t>(body.size() + 1);
    str.body = body.data();
  }
  std::string body;
  DmiString str{};
};

inline std::string Utf8(std::u16string_view text) { return platform::Utf8FromU16(text); }

// A WMI access object over the current TestWmi, with a toolbox that holds
// the string table of `scratch`, set up for the worker thread with the
// short timings of tests and taken down in reverse.
class WmiAccessForTest {
 public:
  // Same set-up order as the view-side fixture: short timings, the toolbox with the string table
  // from the scratch folder, then the access object initialized for the worker thread.
  WmiAccessForTest(const ScratchFolder& scratch, CCoreState* core,
                   CToolBoxTranslation* translation) {
    MapperTimings fast;
    fast.connectRetryMs = 1;
    fast.enumerateWaitMs = 0;
    SetMapperTimingsForTest(fast);
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch.dir();
    toolbox_ = std::make_unique<CToolBox>(links);
    EXPECT_TRUE(toolbox_->AcquireStringDll());
    ma_ = std::make_unique<CSarnowMA>(WmiAccessLinks{core, toolbox_.get(), translation, nullptr});
    EXPECT_TRUE(ma_->InitEnvironment(kWorkerThread));
  }
  // Teardown runs in reverse, and the default timings are put back for the next test.
  ~WmiAccessForTest() {
    ma_->TermEnvironment(kWorkerThread);
    ma_.reset();
    toolbox_->ReleaseStringDll();
    SetMapperTimingsForTest(MapperTimings{});
  }
  // Copies are deleted because the destructor terminates the environment and releases the string
  // table of the one set-up it owns.
  WmiAccessForTest(const WmiAccessForTest&) = delete;
  WmiAccessForTest& operator=(const WmiAccessForTest&) = delete;

  CToolBox& toolbox() { return *toolbox_; }
  CSarnowMA& ma() { return *ma_; }

 private:
  std::unique_ptr<CToolBox> toolbox_;
  std::unique_ptr<CSarnowMA> ma_;
};

}  // namespace mappertest

#endif  // TESTS_MAPPER_WMI_WMI_SIDE_FIXTURE_H_
