// What the tests of the mapper's management-application client and
// instrumentation registrar share: the in-memory service provider, the
// string table, a mapping database, fake requests to the core's threads,
// and builders of mapped components.
#ifndef TESTS_MAPPER_DMI_DMI_SIDE_FIXTURE_H_
#define TESTS_MAPPER_DMI_DMI_SIDE_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mapper/core/toolbox.h"
#include "mapper/core/toolbox_translation.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ci_registrar.h"
#include "mapper/dmi/ma_client.h"
#include "platform/os/text.h"
#include "tests/mapper/dmi/memory_sp.h"
#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace dmiside {

// The core's threads as the DMI side sees them: posts are recorded, value
// reads answer the text `values` holds for the instance path.
class FakeRequests final : public CDmiCoreRequests {
 public:
  // Appends each post under `mu` because it may be called from more than one thread, and always
  // answers kDone. Tests read `posts` in order to check the command, the component and the group
  // that reached the core.
  Result PostWorker(ThreadCommand command, uint32_t component, uint32_t group) override {
    std::lock_guard<std::mutex> lock(mu);
    posts.push_back({command, component, group});
    return Result::kDone;
  }
  // Takes ownership of `name` and frees it. An `onRead` hook runs first with the wait time, and
  // any result other than kDone is returned as is. An unknown path answers kDone and leaves
  // `*result` unset. A known path answers a new VariantInfo holding the text as a BSTR, so "P1"
  // mapped to "Disk" yields a variant of "Disk".
  Result GetValue(ValueInfo* name, const DmiString*, uint32_t ms, VariantInfo** result) override {
    ++reads;
    // The path is copied into a std::string before the ValueInfo is freed, so the lookup below
    // never reads freed memory.
    const std::string path = platform::Utf8FromU16(name->relativePath.View());
    CToolBox::DeleteValueInfo(name);
    if (onRead) {
      const Result r = onRead(ms);
      if (r != Result::kDone) return r;
    }
    auto it = values.find(path);
    if (it == values.end()) return Result::kDone;
    auto* v = new VariantInfo;
    platform::VARIANT text;
    platform::VariantInit(&text);
    text.vt = platform::VT_BSTR;
    text.bstrVal = platform::SysAllocString(platform::U16FromUtf8(it->second).c_str());
    (void)v->Replace(&text, 8);
    *result = v;
    return Result::kDone;
  }
  // Counts the write, records the instance path under `mu`, frees `name`, and always reports a
  // status of 0.
  Result SetValue(ValueInfo* name, const DmiAttributeData*, uint32_t, int32_t* status) override {
    ++writes;
    {
      std::lock_guard<std::mutex> lock(mu);
      written.push_back(platform::Utf8FromU16(name->relativePath.View()));
    }
    CToolBox::DeleteValueInfo(name);
    *status = 0;
    return Result::kDone;
  }
  // Events reuse the Post record with the group left at 0.
  Result PostEvent(ThreadCommand command, uint32_t component) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back({command, component, 0});
    return Result::kDone;
  }
  // Only counts calls; nothing in this fake stops.
  void RequestStop() override { ++stops; }

  struct Post {
    uint32_t command, component, group;
  };
  // Guards `posts`, `events` and `written`. `values` and `onRead` are read without it.
  std::mutex mu;
  std::vector<Post> posts;
  std::vector<Post> events;
  std::vector<std::string> written;  // the instance path of every write
  std::map<std::string, std::string> values;
  std::function<Result(uint32_t ms)> onRead;
  // The counters are atomic so tests can read them without taking `mu`.
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> stops{0};
};

// One attribute of a mapped group.
struct MappedAttribute {
  uint32_t aid = 0;
  uint32_t type = 8;
  const char* property = "Name";
  // AddMapped stores these three flags as 1 or 0 on the attribute info.
  bool manufacture = false;
  bool key = false;  // a WMI key property
  bool mappingSource = false;
};

// The members are open to the tables of cases the tests pass them to.
class DmiSideTest : public ::testing::Test {
 public:
  // The toolbox and the translator share one set of links whose DLL directory is the scratch
  // folder. The string DLL is acquired before anything else is built, and the component's MIF is
  // copied into scratch/Mif with readable modes before the service provider opens over the same
  // folder.
  DmiSideTest() {
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch_.dir();
    toolbox_ = std::make_unique<CToolBox>(links);
    translation_ = std::make_unique<CToolBoxTranslator>(links);
    EXPECT_TRUE(toolbox_->AcquireStringDll());
    std::filesystem::create_directories(scratch_.dir() + "/Mif");
    std::filesystem::copy_file(std::string(DMI_SOURCE_DIR) + "/mapper/dmi/Tessaly.Mif",
                               OwnMif());
    ::chmod(OwnMif().c_str(), 0644);
    ::chmod((scratch_.dir() + "/Mif").c_str(), 0755);
    sp_ = std::make_unique<memsp::CMemorySp>(scratch_.dir());
    // This uses the default `calls_`. A derived fixture that binds other calls must change
    // `calls_` and call Make again.
    Make();
  }
  ~DmiSideTest() override {
    // The registrar and the client are attached to the database, so they go first. The string DLL
    // is released after all three are gone.
    ci_.reset();
    ma_.reset();
    db_.reset();
    toolbox_->ReleaseStringDll();
  }

  // Makes the database, the client and the registrar afresh, as a new run
  // of the mapper over the same service provider.
  void Make() {
    // Resetting in the same order as the destructor keeps the database alive while the client and
    // registrar that point at it are destroyed.
    ci_.reset();
    ma_.reset();
    db_.reset();
    BrenthalLinks links;
    links.toolbox = toolbox_.get();
    links.core = &core_;
    links.translation = translation_.get();
    db_ = std::make_unique<CBrenthal>(links);
    DmiMALinks ma;
    ma.calls = calls_;
    ma.core = &core_;
    ma.requests = &requests_;
    ma.workingDirectory = platform::U16FromUtf8(scratch_.dir());
    ma.compDefinition = [this](const CDmiStringValue&) -> CompDefinition* {
      auto* d = new CompDefinition;
      (void)d->language.SetAnsi(language_.c_str());
      const std::u16string name = platform::U16FromUtf8(viewName_);
      (void)d->name.SetText(name.data(), static_cast<uint32_t>(name.size()));
      (void)d->componentPragma.SetAnsi(pragma_.c_str());
      (void)d->componentIdClassString.SetAnsi("Acme|Disks|001");
      (void)d->manufacturerName.SetAnsi("Acme");
      return d;
    };
    ma.viewGone = [this](const CDmiStringValue& path) {
      return goneViews_.count(platform::Utf8FromU16(path.View())) != 0;
    };
    // Fills `text` from `dllGroups_` by group class, and returns false when that class has no
    // entry.
    ma.groupDefinition = [this](const CDmiStringValue& cls, std::u16string* text) {
      auto it = dllGroups_.find(platform::Utf8FromU16(cls.View()));
      if (it == dllGroups_.end()) return false;
      *text = platform::U16FromUtf8(it->second);
      return true;
    };
    ma_ = std::make_unique<CDmiMAClient>(std::move(ma));
    DmiCILinks ci;
    ci.calls = calls_;
    ci.core = &core_;
    ci.requests = &requests_;
    ci.toolbox = toolbox_.get();
    ci.translation = translation_.get();
    // The wait times are copied here, so changing `lockWaitMs_` or `workerWaitMs_` takes effect
    // only after another Make.
    ci.lockWaitMs = lockWaitMs_;
    ci.workerWaitMs = workerWaitMs_;
    ci_ = std::make_unique<CDmiCIRegistrar>(ci);
    // Both objects must exist before either is attached, since each is given the other.
    ma_->Attach(db_.get(), ci_.get());
    ci_->Attach(db_.get(), ma_.get());
  }

  std::string OwnMif() const { return scratch_.dir() + "/Mif/Tessaly.Mif"; }

  // Registered, with the own component installed.
  uint32_t Start() {
    EXPECT_TRUE(ma_->Register());
    const uint32_t own = ma_->GetOwnComponentId();
    EXPECT_NE(0u, own);
    return own;
  }

  // A mapped component `c` (kMapped) with identifier `identifier` and one
  // group `g` of class `cls` keyed by `keys`, with `rows` rows (instance
  // paths "P1", ..., or `paths` followed by the row number).
  void AddMapped(uint32_t c, const std::string& identifier, uint32_t g, const std::string& cls,
                 const std::vector<uint32_t>& keys, const std::vector<MappedAttribute>& attrs,
                 uint32_t rows, const std::string& paths = "P") {
    // The component info is created only on the first call for `c`. Later calls add groups but
    // keep the first identifier.
    if (db_->GetComponentInfo(c) == nullptr) {
      ComponentInfo* info = toolbox_->NewComponentInfo();
      (void)info->componentId.SetAnsi(identifier.c_str());
      (void)info->relativePath.SetAnsi("DmiComponentView.Id=\"c1\"");
      db_->SetComponentInfo(c, info);
    }
    GroupInfo* info = toolbox_->NewGroupInfo(static_cast<uint32_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) info->keyIds->list[i] = keys[i];
    (void)info->groupClass.SetAnsi(cls.c_str());
    (void)info->groupViewClass.SetAnsi(("View_" + std::to_string(g)).c_str());
    info->attributeCount = static_cast<uint32_t>(attrs.size());
    db_->SetGroupInfo(c, g, info);
    for (const MappedAttribute& a : attrs) {
      db_->AddAttribute(c, g, a.aid);
      AttributeInfo* ai = toolbox_->NewAttributeInfo();
      ai->dmiAid = a.aid;
      ai->dataType = a.type;
      ai->access = 2;
      ai->manufactureDmiKey = a.manufacture ? 1 : 0;
      ai->keyProperty = a.key ? 1 : 0;
      ai->hasMappingSource = a.mappingSource ? 1 : 0;
      (void)ai->sourceProperty.SetAnsi(a.property);
      db_->SetAttributeInfo(c, g, a.aid, ai);
      // Every attribute gets one cell per row. With three rows and the default `paths`, the cells
      // are "P1", "P2" and "P3", and cells in the same row share a path across attributes.
      for (uint32_t r = 1; r <= rows; ++r) {
        CellInfo* cell = toolbox_->NewCell();
        (void)cell->relativePath.SetAnsi((paths + std::to_string(r)).c_str());
        (void)db_->AddCell({c, g, a.aid, &cell->relativePath, cell, r});
      }
    }
    // Key values are built only after every cell exists, and the component is marked kMapped last.
    db_->BuildKeyValues(c, g);
    db_->SetComponentState(c, ComponentState::kMapped);
  }

  // The service provider's components other than its own and the mapper's.
  std::vector<memsp::Component> Mapped(uint32_t own) {
    std::lock_guard<std::mutex> lock(sp_->mu);
    std::vector<memsp::Component> out;
    // Only the id passed in is left out.
    for (const auto& [id, c] : sp_->components) {
      if (id != own) out.push_back(c);
    }
    return out;
  }
  // Counts the rows of `group` in component `own`, leaving out a row 0 if there is one, and
  // answers 0 when the component or the group is absent. For example, rows {0, 1} give 1.
  size_t HotwireRows(uint32_t own, uint32_t group) {
    std::lock_guard<std::mutex> lock(sp_->mu);
    memsp::Component* c = sp_->Find(own);
    memsp::Group* g = c != nullptr ? c->FindGroup(group) : nullptr;
    return g == nullptr ? 0 : g->rows.size() - (g->rows.count(0) != 0 ? 1 : 0);
  }

  // Declared first so it is destroyed last, after the service provider that works in its folder.
  mappertest::ScratchFolder scratch_;
  mappertest::FakeCoreState core_;
  // Declared before `ma_` and `ci_`, which hold its address, so it outlives them.
  FakeRequests requests_;
  std::unique_ptr<CToolBox> toolbox_;
  std::unique_ptr<CToolBoxTranslator> translation_;
  std::unique_ptr<memsp::CMemorySp> sp_;
  std::unique_ptr<CBrenthal> db_;
  std::unique_ptr<CDmiMAClient> ma_;
  std::unique_ptr<CDmiCIRegistrar> ci_;
  std::string language_ = "en|US|iso8859-1";
  std::string viewName_ = "Disks";  // UTF-8
  std::string pragma_;
  std::map<std::string, std::string> dllGroups_;
  std::set<std::string> goneViews_;  // the view paths WMI no longer holds
  // ColdraPathTest replaces this with the calls of its binding.
  const DmiClientCalls* calls_ = &memsp::CMemorySp::Calls();
  uint32_t lockWaitMs_ = 200;
  uint32_t workerWaitMs_ = 200;
};

}  // namespace dmiside

#endif  // TESTS_MAPPER_DMI_DMI_SIDE_FIXTURE_H_
