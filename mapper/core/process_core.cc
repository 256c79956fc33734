// The core the program runs: the process's DMI side (core_links.h), the
// WMI stand-in's locator and the process's repository.
#include "mapper/core/event_logger.h"
#include "mapper/core/sarnow_pro.h"
#include "mapper/core/toolbox_translation.h"
#include "mapper/core/dll_mgr.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ci_registrar.h"
#include "mapper/dmi/extrinsic.h"
#include "mapper/dmi/ma_client.h"
#include "platform/os/module.h"
#include "platform/os/text.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"

namespace {

// The DMI side's requests to the core's threads.
class CCoreRequests final : public CDmiCoreRequests {
 public:
  explicit CCoreRequests(CSarnowPro* pro) : pro_(pro) {}
  // Hands a command to the worker without waiting for a result. With kGoOn and no time bound, the
  // worker channel is waited for indefinitely.
  Result PostWorker(ThreadCommand command, uint32_t component, uint32_t group) override {
    WorkerRequest r;
    r.command = command;
    r.componentId = component;
    r.groupId = group;
    return Map(pro_->PostWorkerRequest(&r, IdleRule::kGoOn));
  }
  // The name moves into the request and is deleted there if the worker never gets it. *result gets
  // the VariantInfo only when the request completed within ms; otherwise it is null.
  Result GetValue(ValueInfo* name, const DmiString* language, uint32_t ms,
                  VariantInfo** result) override {
    WorkerRequest r;
    r.command = kCmdGetValue;
    r.valueInfo = name;
    r.language = language;
    const Result done = Map(pro_->SendWorkerRequest(&r, IdleRule::kGoOn, ms));
    *result = done == Result::kDone ? r.result : nullptr;
    return done;
  }
  // *status is written on every outcome. It stays 0 unless the worker finished, because
  // SendWorkerRequest clears it first.
  Result SetValue(ValueInfo* name, const DmiAttributeData* value, uint32_t ms,
                  int32_t* status) override {
    WorkerRequest r;
    r.command = kCmdSetValue;
    r.valueInfo = name;
    r.value = value;
    const Result done = Map(pro_->SendWorkerRequest(&r, IdleRule::kGoOn, ms));
    *status = r.status;
    return done;
  }
  Result PostEvent(ThreadCommand command, uint32_t component) override {
    return Map(pro_->PostEventRequest(command, component, IdleRule::kGoOn));
  }
  void RequestStop() override { pro_->SetStopRequest(); }

 private:
  // Every outcome other than done and timed out, including a drop, is reported as kDropped.
  static Result Map(RequestResult r) {
    switch (r) {
      case RequestResult::kDone: return Result::kDone;
      case RequestResult::kTimedOut: return Result::kTimedOut;
      default: return Result::kDropped;
    }
  }
  CSarnowPro* pro_;
};

// What the process's DMI side shares: the front end, bound once, and the
// requests of the core made last.
struct ProcessDmiSide {
  CColdraBinding coldra;
  // Set before the first Bind, so a failed bind is logged once and never retried.
  bool tried = false;
  // Made by the dmiMA factory and read by the dmiCI factory, so the MA must be made first or the
  // CI gets a null requests pointer.
  std::unique_ptr<CCoreRequests> requests;
};
ProcessDmiSide& DmiSide() {
  // One per process, made on first use.
  static ProcessDmiSide side;
  return side;
}

const DmiClientCalls* BoundColdra() {
  ProcessDmiSide& side = DmiSide();
  if (!side.tried) {
    side.tried = true;
    std::string why;
    // On failure the reason goes to the event log if a logger exists. The calls table is returned
    // either way.
    if (!side.coldra.Bind(&why)) {
      if (CEventLogger* logger = CEventLogger::GetInstance()) logger->LogEvent(why + "\n");
    }
  }
  return &side.coldra.Calls();
}

// A mapping DLL's definition of a group class.
bool DllGroupDefinition(const CDmiStringValue& groupClass, std::u16string* text) {
  const std::u16string cls(groupClass.View());
  MifGroupRecord* handle = nullptr;
  CDllMgr* dlls = CDllMgr::GetInstance();
  // False when there is no DLL manager, the class is unknown, or no record handle comes back.
  if (dlls == nullptr || dlls->KnownClass(cls.c_str(), nullptr, &handle) != 0 || handle == nullptr) {
    return false;
  }
  DmiString definition{};
  const bool ok = dlls->GetGroupDefinition(handle, &definition) == 0 && definition.body != nullptr;
  if (ok) {
    // definition.size is in bytes, and halving it gives UTF-16 code units: a 24-byte body reads as
    // 12 characters.
    text->assign(reinterpret_cast<const char16_t*>(definition.body), definition.size / 2);
  }
  // Once the lookup has produced a handle, it is released whether or not the definition was read.
  dlls->Release(handle);
  return ok;
}

}  // namespace

// Builds the process's factories. CSarnowPro::Initialize calls each lambda with the objects made
// so far, in the order translation, dmiMA, dmiCI, brenthal, extrinsic.
CoreSetup ProcessCoreSetup() {
  CoreSetup setup;
  setup.factories = ProcessCoreFactories();
  setup.factories.dmiMA = [](const CoreObjects& objects) -> std::unique_ptr<CDmiMA> {
    ProcessDmiSide& side = DmiSide();
    // The requests object lives in the process-wide side rather than in the MA, so the CI factory
    // can hand out the same pointer.
    side.requests = std::make_unique<CCoreRequests>(objects.pro);
    DmiMALinks links;
    links.calls = BoundColdra();
    links.core = objects.core;
    links.requests = side.requests.get();
    links.workingDirectory = platform::U16FromUtf8(platform::ProgramDirectory());
    CSarnowPro* pro = objects.pro;
    // Each call asks pro for its WMI object and yields null while there is none.
    links.compDefinition = [pro](const CDmiStringValue& path) -> CompDefinition* {
      return pro->Wmi() != nullptr ? pro->Wmi()->FillInCompDefinition(path) : nullptr;
    };
    // Reconciliation asks it, on the event thread.
    links.viewGone = [pro](const CDmiStringValue& path) {
      return pro->Wmi() != nullptr && pro->Wmi()->ComponentViewGone(path, kEventThread);
    };
    // Group class definitions come from the mapping DLLs, not from WMI.
    links.groupDefinition = DllGroupDefinition;
    return std::make_unique<CDmiMAClient>(std::move(links));
  };
  setup.factories.dmiCI = [](const CoreObjects& objects) -> std::unique_ptr<CDmiCI> {
    DmiCILinks links;
    links.calls = BoundColdra();
    links.core = objects.core;
    links.requests = DmiSide().requests.get();
    links.toolbox = objects.toolbox;
    links.translation = objects.translation;
    return std::make_unique<CDmiCIRegistrar>(links);
  };
  // The database is made last of the three; each learns the others.
  setup.factories.brenthal = [](const CoreObjects& objects) -> std::unique_ptr<Brenthal> {
    std::unique_ptr<Brenthal> db = MakeProcessBrenthal(objects);
    auto* brenthal = static_cast<CBrenthal*>(db.get());
    // MA and CI are looked up by their concrete types; one that is missing or of another type is
    // simply not attached.
    auto* ma = dynamic_cast<CDmiMAClient*>(objects.dmiMA);
    auto* ci = dynamic_cast<CDmiCIRegistrar*>(objects.dmiCI);
    // Each receives the database and its peer, and the peer may be null.
    if (ma != nullptr) ma->Attach(brenthal, ci);
    if (ci != nullptr) ci->Attach(brenthal, ma);
    return db;
  };
  setup.factories.extrinsic = [](const CoreObjects& objects) -> std::unique_ptr<CExtrinsic> {
    const DmiClientCalls* calls = BoundColdra();
    OriginateEventFn originate;
    // The origination function is passed only when the bound calls provide one; otherwise an empty
    // function goes to the extrinsic side.
    if (calls != nullptr && calls->OriginateEvent != nullptr) originate = calls->OriginateEvent;
    // A null pro gives a null event list.
    return MakeProcessExtrinsic(objects, objects.pro != nullptr ? objects.pro->EventList() : nullptr,
                                std::move(originate));
  };
  // The translation is made before the WMI access object: its unit
  // translations reach associated instances through the core object.
  setup.factories.translation = [](const CoreObjects& objects) -> std::unique_ptr<CToolBoxTranslation> {
    ToolBoxLinks links;
    links.dlls = objects.dlls;
    // objects.core must be set here; Initialize sets it before any factory runs.
    links.loggingLevel = objects.core->LoggingLevel();
    CSarnowPro* pro = objects.pro;
    // Captures pro rather than the WMI object: FirstAssociate looks that object up at call time
    // and returns null while there is none.
    links.firstAssociate = [pro](platform::IWbemClassObject* instance, const char16_t* resultClass,
                                 const CDmiStringValue& ns) {
      return pro->FirstAssociate(instance, resultClass, ns);
    };
    return std::make_unique<CToolBoxTranslator>(std::move(links));
  };
  // Runs at the start of Initialize, before any factory. The repository call is made only for its
  // effect, and the MOF folder is logged when a logger exists.
  setup.prepareWmi = [] {
    platform::wmi::RegisterWbemLocator();
    (void)platform::wmi::ProcessRepository();
    if (CEventLogger* logger = CEventLogger::GetInstance()) {
      logger->LogEvent("WMI data from " + platform::wmi::MofFolderFromEnvironment() + "\n");
    }
  };
  return setup;
}

// The host's entry point. Init, through Initialize, is what runs the factories set up here.
std::unique_ptr<CMapperCore> CreateMapperCore() {
  return std::make_unique<CSarnowPro>(ProcessCoreSetup());
}
