// Arbitrary bytes loaded as MOF text over the fixture machine, after the
// machine's mapping database was discovered. Every instance the text
// creates or changes becomes the TargetInstance of a creation, deletion
// and modification event for each group and of the three component-view
// events, and is also delivered bare (an event without a target); all of
// them go through the sinks into the queue and from there to the handlers,
// whose worker requests run at once. Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "mapper/core/core_links.h"
#include "mapper/core/dll_mgr.h"
#include "mapper/core/event_list.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/toolbox_translation.h"
#include "mapper/core/view_info.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/mapping_plugin.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/event_queue.h"
#include "mapper/wmi/event_sinks.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/standalone_wmi.h"
#include "platform/os/sync.h"
#include "platform/wmi/class_object.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/mof_loader.h"
#include "tests/mapper/support/fake_dmi_side.h"

namespace {

using platform::ComPtr;
using platform::IWbemClassObject;

// The core: never stops; the worker's requests run on the caller's thread.
class FuzzCore final : public CCoreState {
 public:
  bool WaitStop(uint32_t) override { return false; }
  [[nodiscard]] bool StopRequested() const override { return false; }
  [[nodiscard]] bool Terminating() const override { return false; }
  void WakeEventThread() override {}
  [[nodiscard]] uint32_t LoggingLevel() const override { return 0; }
  CDllMgrInterface* Dlls() override { return ProcessDllMgr(); }
  // Runs the worker request on the calling thread, so a handler's request has finished before the
  // handler returns. It fails until the body sets both `wmi` and `db`, which it does only after
  // the database is built.
  bool RequestWorker(uint32_t command, uint32_t c, uint32_t g, IWbemClassObject* object) override {
    return wmi != nullptr && db != nullptr &&
           mappertest::RunWorkerRequest(wmi, db, command, c, g, object, false);
  }
  // Null until the worker environment, the database and the views exist; both are set together
  // just after `db` is constructed.
  CSarnowMA* wmi = nullptr;
  CBrenthal* db = nullptr;
};

// The instances a load creates or changes.
class Collector final : public platform::wmi::RepositoryObserver {
 public:
  // `changes` is read only after the observer is removed. A change without an object is dropped
  // because there would be no TargetInstance to wrap.
  void OnInstanceChange(const platform::wmi::InstanceChange& change) override {
    std::lock_guard<std::mutex> lock(mu);
    if (change.object != nullptr) changes.push_back({change.ns, change.object});
  }
  void OnExtrinsicEvent(std::u16string_view, const platform::wmi::ObjectRef&) override {}
  std::mutex mu;
  std::vector<std::pair<std::u16string, platform::wmi::ObjectRef>> changes;
};

// Built once per process through the static in the entry point. It copies the mapping plugin into
// the scratch folder and points `dllDirectory` there, so `AcquireStringDll` loads the string table
// from that copy. Without the string table nothing later can run, so failure aborts.
struct Setup {
  Setup() : scratch("mapper_events", {}) {
    std::filesystem::copy_file(WENDLE_PLUGIN, scratch.path("libWendle") + kMappingPluginSuffix);
    CEventLogger::Init(u"MapperFuzz", scratch.path("Tessaly.log").c_str(), 1);
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch.dir().string();
    toolbox = std::make_unique<CToolBox>(links);
    if (!toolbox->AcquireStringDll()) std::abort();
    translation = std::make_unique<CToolBoxTranslator>(links);
    // All connect, enumerate and enumerator waits are zero, so retries do not add delay to each
    // input.
    MapperTimings fast;
    fast.connectRetryMs = 0;
    fast.enumerateWaitMs = 0;
    fast.enumeratorNextMs = 0;
    SetMapperTimingsForTest(fast);
  }
  fuzz::ScratchDir scratch;
  ToolBoxLinks links;
  std::unique_ptr<CToolBox> toolbox;
  std::unique_ptr<CToolBoxTranslation> translation;
};

// An event object of `eventClass` with `target` as its TargetInstance (a
// new reference), or null.
IWbemClassObject* EventOf(platform::wmi::Repository& repo, const std::u16string& ns,
                          const char16_t* eventClass, const platform::wmi::ObjectRef& target) {
  std::shared_ptr<platform::wmi::Object> event;
  // A failed spawn and a null instance both give null. The caller still indicates the bare object
  // in that case.
  if (platform::FAILED(repo.SpawnInstance(ns, eventClass, &event)) || event == nullptr) return nullptr;
  (void)event->Set(platform::wmi::kTargetInstance, platform::wmi::CimValue::Scalar(target));
  IWbemClassObject* object = nullptr;
  // On success the caller owns one reference to `object` and must release it.
  if (platform::FAILED(platform::wmi::NewClassObject(event, &object))) return nullptr;
  return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  // A new repository per input, so objects a previous input loaded never carry over.
  auto repo = std::make_shared<platform::wmi::Repository>();
  std::vector<platform::wmi::MofError> errors;
  // The event classes and the machine folder are fixtures. Failing to load them is not the input's
  // fault, so the run aborts instead of returning.
  if (platform::FAILED(platform::wmi::AddEventClasses(*repo)) ||
      platform::FAILED(platform::wmi::LoadMofFolder(*repo, MACHINE_FOLDER, &errors))) {
    std::abort();
  }
  Collector collector;
  // The observer is attached only around the fuzz load, so `changes` holds just what the input
  // created or changed, not the machine folder's objects.
  repo->AddObserver(&collector);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool loaded =
      platform::SUCCEEDED(platform::wmi::LoadMofText(*repo, text, "fuzz.mof", u"root\\cimv2", nullptr));
  repo->RemoveObserver(&collector);
  if (!loaded || collector.changes.empty()) return 0;
  // The locator is set only for inputs that will be delivered, and it is reset to null before
  // returning.
  UseRepositoryLocator(repo);

  FuzzCore core;
  mappertest::ActivatingDmiMA dmi;
  mappertest::LockingDmiCI dmiCI;
  CEventQueue queue(&core);
  CSarnowMA wmi(WmiAccessLinks{&core, setup.toolbox.get(), setup.translation.get(), &dmi, &dmiCI, nullptr});
  // If the worker environment fails, nothing is wired, but it is still terminated below.
  if (wmi.InitEnvironment(kWorkerThread)) {
    // The event thread's connections, on a thread of their own.
    platform::Event ready{true, false};
    platform::Event end{true, false};
    // The event thread sets up its own environment, signals `ready`, then holds the environment
    // until `end`, so its connections live through the whole delivery.
    std::thread eventThread([&] {
      (void)wmi.InitEnvironment(kEventThread);
      ready.Set();
      (void)end.Wait(platform::kInfinite);
      wmi.TermEnvironment(kEventThread);
    });
    (void)ready.Wait(platform::kInfinite);
    {
      CAssociationPath paths(&wmi);
      CEventList events(&core, &wmi);
      CViewInfo views(ViewInfoLinks{&core, setup.toolbox.get(), &wmi, &dmi, &paths, &events});
      // The toolbox outlives this scope because it belongs to `setup`. The view keys are cleared
      // again before `views` is destroyed.
      setup.toolbox->SetViewKeys(&views);
      BrenthalLinks links;
      links.toolbox = setup.toolbox.get();
      links.core = &core;
      links.wmi = &wmi;
      links.translation = setup.translation.get();
      links.views = &views;
      links.dropGroupsWithMissingDependencies = [&wmi](uint32_t c, CStringList* names) {
        wmi.DropGroupsWithMissingDependencies(c, names);
      };
      // `links.dropGroupsWithMissingDependencies` captures `wmi` by reference. That is valid
      // because `db` dies in this scope, before `wmi`.
      CBrenthal db(links);
      core.wmi = &wmi;
      core.db = &db;
      dmi.database = &db;
      wmi.SetDatabase(&db);
      wmi.SetViewObjects(WmiViewObjects{&views, &paths, &events, &queue});
      // Discovery fills `db` with the components and groups the sinks are built from, so it must
      // come after all of the wiring above.
      wmi.DiscoverAll();
      db.SortAttributes();

      // The sinks of every group, then those of the component views.
      std::vector<CEventSink*> sinks;
      // Numbers run from `NextComponent(0)` until 0 comes back. For example, 2 components with 3
      // groups each give 2*3*3 = 18 group sinks, plus 3 view sinks, for 21 in all.
      for (uint32_t c = db.NextComponent(0); c != 0; c = db.NextComponent(c)) {
        for (uint32_t g = db.NextGroup(c, 0); g != 0; g = db.NextGroup(c, g)) {
          for (EventKind kind : {kEventInstanceCreation, kEventInstanceDeletion, kEventInstanceModification}) {
            // Each sink is released, not deleted, once delivery ends.
            sinks.push_back(new CEventSink(kind, c, g, &queue));
          }
        }
      }
      for (EventKind kind : {kEventCompViewCreation, kEventCompViewDeletion, kEventCompViewModification}) {
        sinks.push_back(new CEventSink(kind, 0, 0, &queue));
      }
      const auto eventClass = [](EventKind kind) {
        return kind == kEventInstanceCreation || kind == kEventCompViewCreation   ? u"__InstanceCreationEvent"
               : kind == kEventInstanceDeletion || kind == kEventCompViewDeletion ? u"__InstanceDeletionEvent"
                                                                                  : u"__InstanceModificationEvent";
      };
      for (const auto& [ns, object] : collector.changes) {
        IWbemClassObject* bare = nullptr;
        (void)platform::wmi::NewClassObject(object, &bare);
        for (CEventSink* sink : sinks) {
          // Slot 0 may be null when `EventOf` failed; slot 1 is the bare object, which every sink
          // shares.
          IWbemClassObject* objects[2] = {EventOf(*repo, ns, eventClass(sink->Kind()), object), bare};
          (void)sink->Indicate(2, objects);
          // Only the reference `EventOf` returned is dropped here. The bare object's reference is
          // held until every sink has seen it.
          if (objects[0] != nullptr) objects[0]->Release();
          // One event at a time, as the event thread takes them.
          for (QueuedEvent* event = nullptr;;) {
            const EventKind kind = queue.Pop(&event);
            if (kind == kEventNone) break;
            switch (kind) {
              case kEventInstanceCreation: wmi.OnInstanceCreation(event); break;
              case kEventInstanceDeletion: wmi.OnInstanceDeletion(event); break;
              case kEventInstanceModification: wmi.OnInstanceModification(event); break;
              case kEventCompViewCreation: wmi.OnComponentViewCreation(event); break;
              case kEventCompViewDeletion: wmi.OnComponentViewDeletion(event); break;
              // The only kind left for `default` is component-view modification.
              default: wmi.OnComponentViewModification(event); break;
            }
            CEventQueue::FreeEvent(event);
          }
        }
        if (bare != nullptr) bare->Release();
      }
      for (CEventSink* sink : sinks) sink->Release();
      setup.toolbox->SetViewKeys(nullptr);
      // The worker environment ends while `db`, `views` and `paths` are still alive.
      wmi.TermEnvironment(kWorkerThread);
    }
    // Lets the event thread end its environment. The join makes sure this happens before `wmi` is
    // destroyed.
    end.Set();
    eventThread.join();
  } else {
    wmi.TermEnvironment(kWorkerThread);
  }
  UseRepositoryLocator(nullptr);
  return 0;
}
