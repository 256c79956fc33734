// What the tests of the view classes share: the WMI side over a repository
// of the stand-in (the fixture machine and a test's own MOF text), with
// the walker, the event views and the group view parser linked as the core
// links them.
#ifndef TESTS_MAPPER_WMI_VIEW_SIDE_FIXTURE_H_
#define TESTS_MAPPER_WMI_VIEW_SIDE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mapper/core/event_list.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/view_info.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"
#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace mappertest {

inline constexpr char16_t kMappingNs[] = u"root\\DmiNodes\\MappedToDmi";
inline constexpr char16_t kCimv2Ns[] = u"root\\cimv2";

// The instrumentation registrar, counting unregistrations.
class FakeDmiCI final : public CDmiCI {
 public:
  const char* GetTypeName() const override { return "CDmiCI"; }
  void RegisterOwnComponent() override {}
  bool UnregisterByHandle(uint32_t handle) override {
    unregistered.push_back(handle);
    return true;
  }
  bool TakeCallbackLock(uint32_t) override { return true; }
  void ReleaseCallbackLock() override {}
  std::vector<uint32_t> unregistered;
};

class ViewSideTest : public ::testing::Test {
 protected:
  // `mof` joins the fixture machine when `withMachine`.
  explicit ViewSideTest(const std::string& mof, bool withMachine = true)
      : wmi_(mof, withMachine ? MachineFolder() : std::string()) {}

  void SetUp() override {
    MapperTimings fast;
    fast.connectRetryMs = 1;
    fast.enumerateWaitMs = 0;
    SetMapperTimingsForTest(fast);
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch_.dir();
    toolbox_ = std::make_unique<CToolBox>(links);
    ASSERT_TRUE(toolbox_->AcquireStringDll());
    ma_ = std::make_unique<CSarnowMA>(WmiAccessLinks{&core_, toolbox_.get(), &translation_, &dmi_, &dmiCI_, nullptr});
    ASSERT_TRUE(ma_->InitEnvironment(kWorkerThread));
    paths_ = std::make_unique<CAssociationPath>(ma_.get());
    events_ = std::make_unique<CEventList>(&core_, ma_.get());
    views_ = std::make_unique<CViewInfo>(
        ViewInfoLinks{&core_, toolbox_.get(), ma_.get(), &dmi_, paths_.get(), events_.get()});
  }
  void TearDown() override {
    views_.reset();
    events_.reset();
    paths_.reset();
    ma_->TermEnvironment(kWorkerThread);
    ma_.reset();
    toolbox_->ReleaseStringDll();
    SetMapperTimingsForTest(MapperTimings{});
  }

  // An object of the repository (a new reference held by the result).
  platform::ComPtr<platform::IWbemClassObject> Object(const char16_t* ns, std::u16string_view path) {
    platform::ComPtr<platform::IWbemClassObject> object;
    CBstr p(path);
    EXPECT_EQ(platform::S_OK, wmi_.Services(ns)->GetObject(p.get(), 0, nullptr, object.Put(), nullptr))
        << Utf8(path);
    return object;
  }
  platform::ComPtr<platform::IWbemClassObject> View(std::u16string_view name) {
    return Object(kMappingNs, name);
  }
  bool Parse(std::u16string_view name) { return views_->ProcessGVC(View(name).Get()); }

  // The cell of the parse under `key` (1 is the first property).
  const CInfoCell& Cell(uint32_t key) {
    static const CInfoCell none;
    auto* cell = static_cast<const CInfoCell*>(views_->Cells().Find(key));
    EXPECT_NE(nullptr, cell) << "cell " << key;
    return cell != nullptr ? *cell : none;
  }
  // A path list's texts, joined by blanks.
  static std::string Texts(CKeyedList* list) {
    std::string out;
    if (list == nullptr) return "<null>";
    uint32_t key = 0;
    for (void* d = list->First(&key); d != nullptr; d = list->Next(&key)) {
      if (!out.empty()) out += " ";
      out += Utf8(static_cast<CDmiStringValue*>(d)->View());
    }
    return out;
  }
  std::string SourceClasses() {
    std::string out;
    for (int32_t i = 0; i < views_->SourceClassCount(); ++i) {
      out += (i > 0 ? " " : "") + Utf8(views_->SourceClass(i).View());
    }
    return out;
  }

  ScratchFolder scratch_;
  TestWmi wmi_;
  FakeCoreState core_;
  FakeTranslation translation_;
  FakeDmiMA dmi_;
  FakeDmiCI dmiCI_;
  std::unique_ptr<CToolBox> toolbox_;
  std::unique_ptr<CSarnowMA> ma_;
  std::unique_ptr<CAssociationPath> paths_;
  std::unique_ptr<CEventList> events_;
  std::unique_ptr<CViewInfo> views_;
};

}  // namespace mappertest

#endif  // TESTS_MAPPER_WMI_VIEW_SIDE_FIXTURE_H_
