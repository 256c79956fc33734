// What the tests of discovery, the subscriptions and the event handlers
// share: the WMI side, the view parser and the real mapping database over
// a repository of the stand-in with event delivery, and a core that
// carries the worker's requests out at once on the caller's thread (the
// DMI side's activation and registrar are fakes).
#ifndef TESTS_MAPPER_WMI_MAPPING_SIDE_FIXTURE_H_
#define TESTS_MAPPER_WMI_MAPPING_SIDE_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mapper/core/event_list.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/toolbox_translation.h"
#include "mapper/core/view_info.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/event_queue.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/wmi/event_service.h"
#include "tests/mapper/support/database_dump.h"
#include "tests/mapper/support/fake_dmi_side.h"
#include "tests/mapper/wmi/view_side_fixture.h"

namespace mappertest {

// The core: the stop as the fake's, and each worker request run inline.
class InlineWorkerCore final : public CCoreState {
 public:
  bool WaitStop(uint32_t ms) override { return stop.Wait(ms) == platform::kWaitObject0; }
  bool StopRequested() const override { return stopRequest; }
  bool Terminating() const override { return false; }
  void WakeEventThread() override { ++wakes; }
  uint32_t LoggingLevel() const override { return loggingLevel; }
  CDllMgrInterface* Dlls() override { return ProcessDllMgr(); }
  bool RequestWorker(uint32_t command, uint32_t component, uint32_t group,
                     platform::IWbemClassObject* object) override {
    requests.push_back(command);
    return worker ? worker(command, component, group, object) : false;
  }

  platform::Event stop{true, false};
  std::atomic<bool> stopRequest{false};
  std::atomic<int> wakes{0};
  uint32_t loggingLevel = 0;
  std::vector<uint32_t> requests;
  std::function<bool(uint32_t, uint32_t, uint32_t, platform::IWbemClassObject*)> worker;
};

class MappingSideTest : public ::testing::Test {
 protected:
  explicit MappingSideTest(const std::string& mof, bool withMachine = false)
      : wmi_(mof, withMachine ? MachineFolder() : std::string()) {}

  void SetUp() override {
    MapperTimings fast;
    fast.connectRetryMs = 1;
    fast.enumerateWaitMs = 0;
    SetMapperTimingsForTest(fast);
    ASSERT_EQ(platform::S_OK, platform::wmi::EventService::Install(wmiRepo(), &events_));
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch_.dir();
    toolbox_ = std::make_unique<CToolBox>(links);
    ASSERT_TRUE(toolbox_->AcquireStringDll());
    translation_ = std::make_unique<CToolBoxTranslator>(links);
    ma_ = std::make_unique<CSarnowMA>(
        WmiAccessLinks{&core_, toolbox_.get(), translation_.get(), &dmi_, &dmiCI_, nullptr});
    ASSERT_TRUE(ma_->InitEnvironment(kWorkerThread));
    // The event thread's connections belong to a thread of their own, as
    // in the core (COM is set up per thread).
    eventThread_ = std::thread([this] {
      eventConnected_ = ma_->InitEnvironment(kEventThread);
      eventReady_.Set();
      (void)eventEnd_.Wait(platform::kInfinite);
      ma_->TermEnvironment(kEventThread);
    });
    (void)eventReady_.Wait(platform::kInfinite);
    ASSERT_TRUE(eventConnected_);
    paths_ = std::make_unique<CAssociationPath>(ma_.get());
    eventViews_ = std::make_unique<CEventList>(&core_, ma_.get());
    views_ = std::make_unique<CViewInfo>(
        ViewInfoLinks{&core_, toolbox_.get(), ma_.get(), &dmi_, paths_.get(), eventViews_.get()});
    toolbox_->SetViewKeys(views_.get());
    BrenthalLinks db;
    db.toolbox = toolbox_.get();
    db.core = &core_;
    db.wmi = ma_.get();
    db.translation = translation_.get();
    db.views = views_.get();
    CSarnowMA* ma = ma_.get();
    db.dropGroupsWithMissingDependencies = [ma](uint32_t component, CStringList* names) {
      ma->DropGroupsWithMissingDependencies(component, names);
    };
    db_ = std::make_unique<CBrenthal>(db);
    dmi_.database = db_.get();
    ma_->SetDatabase(db_.get());
    ma_->SetViewObjects(WmiViewObjects{views_.get(), paths_.get(), eventViews_.get(), &queue_});
    core_.worker = [this](uint32_t command, uint32_t c, uint32_t g, platform::IWbemClassObject* object) {
      return RunWorkerRequest(ma_.get(), db_.get(), command, c, g, object, true);
    };
  }
  void TearDown() override {
    eventEnd_.Set();
    if (eventThread_.joinable()) eventThread_.join();
    ma_->TermEnvironment(kWorkerThread);
    db_.reset();
    queue_.Drain();
    views_.reset();
    eventViews_.reset();
    paths_.reset();
    ma_.reset();
    translation_.reset();
    toolbox_->ReleaseStringDll();
    events_.reset();
    SetMapperTimingsForTest(MapperTimings{});
  }

  std::shared_ptr<platform::wmi::Repository> wmiRepo() { return CurrentWmi()->repo; }

  // Discovers one component view instance (its relative path in the
  // mapping namespace), as the worker would for it.
  void DiscoverView(std::u16string_view path) {
    platform::ComPtr<platform::IWbemClassObject> view = Object(kMappingNs, path);
    ASSERT_TRUE(view);
    ma_->Discovery(view.Get());
    ma_->ClearAssociationEnumerators();
    db_->SortAttributes();
  }
  platform::ComPtr<platform::IWbemClassObject> Object(const char16_t* ns, std::u16string_view path) {
    platform::ComPtr<platform::IWbemClassObject> object;
    CBstr p(path);
    EXPECT_EQ(platform::S_OK, wmi_.Services(ns)->GetObject(p.get(), 0, nullptr, object.Put(), nullptr))
        << Utf8(path);
    return object;
  }
  std::string Dump() { return DumpDatabase(*db_); }
  // Loads MOF text into the repository (changes raise events).
  void Change(const std::string& mof) {
    platform::wmi::MofError error;
    ASSERT_EQ(platform::S_OK,
              platform::wmi::LoadMofText(*wmiRepo(), mof, "change.mof", u"root\\cimv2", &error))
        << error.ToString();
  }
  // Waits up to 5 s for `n` queued events.
  bool WaitQueued(uint32_t n) {
    for (int i = 0; i < 500 && queue_.Count() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return queue_.Count() >= n;
  }
  // Pops every queued event and hands it to its handler, as the event
  // thread does; the kinds handled.
  std::vector<EventKind> HandleQueued() {
    std::vector<EventKind> kinds;
    for (;;) {
      QueuedEvent* event = nullptr;
      const EventKind kind = queue_.Pop(&event);
      if (kind == kEventNone) break;
      kinds.push_back(kind);
      switch (kind) {
        case kEventInstanceCreation: ma_->OnInstanceCreation(event); break;
        case kEventInstanceDeletion: ma_->OnInstanceDeletion(event); break;
        case kEventInstanceModification: ma_->OnInstanceModification(event); break;
        case kEventCompViewCreation: ma_->OnComponentViewCreation(event); break;
        case kEventCompViewDeletion: ma_->OnComponentViewDeletion(event); break;
        case kEventCompViewModification: ma_->OnComponentViewModification(event); break;
        default: break;
      }
      EXPECT_EQ(nullptr, event->eventObject) << "the handler releases the event object";
      CEventQueue::FreeEvent(event);
    }
    return kinds;
  }

  ScratchFolder scratch_;
  TestWmi wmi_;
  std::unique_ptr<platform::wmi::EventService> events_;
  InlineWorkerCore core_;
  ActivatingDmiMA dmi_;
  LockingDmiCI dmiCI_;
  CEventQueue queue_{&core_};
  std::unique_ptr<CToolBox> toolbox_;
  std::unique_ptr<CToolBoxTranslation> translation_;
  std::unique_ptr<CSarnowMA> ma_;
  std::unique_ptr<CAssociationPath> paths_;
  std::unique_ptr<CEventList> eventViews_;
  std::unique_ptr<CViewInfo> views_;
  std::unique_ptr<CBrenthal> db_;
  std::thread eventThread_;
  platform::Event eventReady_{true, false};
  platform::Event eventEnd_{true, false};
  std::atomic<bool> eventConnected_{false};
};

}  // namespace mappertest

#endif  // TESTS_MAPPER_WMI_MAPPING_SIDE_FIXTURE_H_
