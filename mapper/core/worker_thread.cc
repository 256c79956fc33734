// CSarnowPro's worker thread: the mapper's start-up, discovery and
// activation, and every request other threads hand to it.
#include "mapper/core/callback_lock.h"
#include "mapper/core/dll_mgr.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/sarnow_pro.h"
#include "platform/os/text.h"
#include "platform/wmi/mof_loader.h"

namespace {

enum : uint32_t {
  kTextDiscovery = 52,
  kTextActivation = 53,
  kTextNotRegistered = 222,
  kTextSpNotResponding = 223,
  kTextReinstallOwnComponent = 225,
  kTextNoOwnComponent = 338,
};

// Holds the instrumentation callback lock while the worker changes the
// mapping database.
// At the stop the wait is bounded as the stop's other waits; a hold that
// came without the lock changes nothing (Held() is false).
class CCallbackLockHold {
 public:
  template <class Stopping>
  CCallbackLockHold(CDmiCI* ci, Stopping stopping)
      : ci_(ci), held_(ci_ == nullptr || TakeCallbackLockUntilStop(ci_, stopping)) {}
  ~CCallbackLockHold() {
    if (ci_ != nullptr && held_) ci_->ReleaseCallbackLock();
  }
  CCallbackLockHold(const CCallbackLockHold&) = delete;
  CCallbackLockHold& operator=(const CCallbackLockHold&) = delete;
  [[nodiscard]] bool Held() const { return held_; }

 private:
  CDmiCI* ci_;
  bool held_;
};

}  // namespace

void CSarnowPro::WorkerThreadProc() {
  workerAlive_ = true;
  while (workerLoopOn_) {
    bool idled = false;
    platform::SYSTEMTIME idleStart{};
    if (terminate_) {
      workerLoopOn_ = false;
      workerCommand_ = kCmdNone;
    } else if (stopRequest_.exchange(false)) {
      workerCommand_ = kCmdShutdown;
    } else {
      Trace(kTraceWorkerIdle, u"\nEnter Idle\n");
      platform::GetLocalTime(&idleStart);
      idled = true;
      workerIdle_.Set();
      (void)workerWake_.Wait(platform::kInfinite);
    }
    workerIdle_.Reset();
    if (idled && (loggingLevel_ & kTraceWorkerIdle) != 0) Log(u"Time in Idle: " + Elapsed(idleStart));
    if (StopSet()) workerCommand_ = kCmdNone;
    if (!workerLoopOn_) break;
    RunWorkerCommand(workerCommand_.load());
  }
  workerCommand_ = kCmdEnded;
  workerEnded_ = true;
  dmiMA_->ClearHotwireList();
  // The subscriptions end before the queue goes, so no sink posts into it.
  sarnowMA_->TermEnvironment(kWorkerThread);
  queue_->Drain();
  queue_.reset();
  toolbox_->ReleaseStringDll();
  CDllMgr::GetInstance()->ReleaseAll();
  FinishWorkerRequest();
  workerAlive_ = false;
}

std::shared_ptr<CSarnowPro::WorkerJob> CSarnowPro::CurrentJob() {
  platform::CriticalSectionGuard lock(jobMu_);
  return job_ != nullptr ? job_ : std::make_shared<WorkerJob>();
}

void CSarnowPro::ChainWorker(uint32_t next) {
  workerCommand_ = next;
  workerWake_.Set();
}

void CSarnowPro::FinishWorkerRequest() {
  if (workerCommand_.load() != kCmdShutdown && workerCommand_.load() != kCmdEnded) {
    workerCommand_ = kCmdNone;
  }
  std::shared_ptr<WorkerJob> job;
  {
    platform::CriticalSectionGuard lock(jobMu_);
    job.swap(job_);
  }
  if (job != nullptr) {
    CToolBox::DeleteValueInfo(std::exchange(job->valueInfo, nullptr));
    std::lock_guard<std::mutex> lock(job->mu);
    job->finished = true;
    if (job->abandoned) toolbox_->DeleteVariantInfo(std::exchange(job->result, nullptr));
  }
  workerDone_.Set();
}

void CSarnowPro::RunWorkerCommand(uint32_t command) {
  const std::shared_ptr<WorkerJob> job = CurrentJob();
  const auto stopping = [this] { return StopSet() || terminate_; };
  switch (command) {
    case kCmdDiscover:
      WorkerDiscover();
      return;
    case kCmdInitialize:
      WorkerInitialize();
      return;
    case kCmdGetValue:
      job->result = sarnowMA_->GetValue(job->valueInfo, job->language.get());
      break;
    case kCmdSetValue:
      job->status = static_cast<int32_t>(sarnowMA_->SetProperty(job->valueInfo, job->value.get()));
      break;
    case kCmdActivate:
      WorkerActivate();
      break;
    case kCmdOwnGroupDeleted:
      dmiMA_->DeleteOwnComponent();
      [[fallthrough]];
    case kCmdReinstallOwnComponent:
      Log(Text(kTextReinstallOwnComponent));
      (void)dmiMA_->GetOwnComponentId();
      dmiCI_->RegisterOwnComponent();
      // Only served components: one waiting for activation has no id of
      // the service provider yet.
      for (uint32_t c = brenthal_->NextComponent(0); c != 0; c = brenthal_->NextComponent(c)) {
        const ComponentInfo* info = brenthal_->GetComponentInfo(c);
        if (info != nullptr && info->state == ComponentState::kActivated) (void)dmiMA_->AddToHotwireList(c);
      }
      break;
    // The deletions come from the front end's threads: the database is read
    // and changed under the callback lock, which no issuer of theirs holds
    // (the event thread hands it over between two groups of its work); the
    // calls to the service provider are made outside it. A component still
    // being discovered (kNew) is none of the service provider's: its id
    // is the mapper's own until activation.
    case kCmdMappedComponentDeleted: {
      uint32_t registration = 0;
      {
        const CCallbackLockHold hold(dmiCI_.get(), stopping);
        const ComponentInfo* info = hold.Held() ? brenthal_->GetComponentInfo(job->componentId) : nullptr;
        if (info == nullptr || info->state == ComponentState::kNew) break;
        registration = info->registration;
      }
      (void)dmiCI_->UnregisterByHandle(registration);
      (void)dmiMA_->RemoveFromHotwireList(job->componentId);
      const CCallbackLockHold hold(dmiCI_.get(), stopping);
      if (hold.Held()) brenthal_->RemoveComponent(job->componentId);
      break;
    }
    case kCmdMappedGroupDeleted: {
      bool emptied = false;
      {
        const CCallbackLockHold hold(dmiCI_.get(), stopping);
        if (!hold.Held()) break;
        const ComponentInfo* info = brenthal_->GetComponentInfo(job->componentId);
        if (info == nullptr || info->state == ComponentState::kNew) break;
        brenthal_->RemoveGroup(job->componentId, job->groupId);
        emptied = brenthal_->GetGroupCount(job->componentId) == 0;
      }
      if (emptied) {
        (void)dmiMA_->RemoveFromHotwireList(job->componentId);
        const CCallbackLockHold hold(dmiCI_.get(), stopping);
        if (hold.Held()) brenthal_->RemoveComponent(job->componentId);
      } else if (const ComponentInfo* info = brenthal_->GetComponentInfo(job->componentId)) {
        // The registration names every group: made again without the
        // deleted one, else a service layer that comes back refuses the
        // registration Lunmark makes again, and the whole component with it.
        (void)dmiCI_->UnregisterByHandle(info->registration);
        (void)dmiCI_->RegisterComponent(job->componentId);
      }
      break;
    }
    case kCmdBuildKeyValues:
      brenthal_->BuildKeyValues(job->componentId, job->groupId);
      break;
    case kCmdAddGroupView:
      sarnowMA_->AddClassToDatabase(job->object.Get(), job->componentId);
      break;
    case kCmdEndViewDiscovery:
      sarnowMA_->ClearAssociationEnumerators();
      break;
    case kCmdRemoveGroup:
      brenthal_->RemoveGroup(job->componentId, job->groupId);
      break;
    case kCmdRemoveComponent:
      brenthal_->RemoveComponent(job->componentId);
      break;
    case kCmdRegisterGroupEvents:
      sarnowMA_->RegisterForEvents(1);
      break;
    case kCmdDiscoverNewViews:
      (void)sarnowMA_->DiscoverNewViews();
      sarnowMA_->ClearAssociationEnumerators();
      break;
    case kCmdShutdown:
      (void)WaitStop(GetMapperTimings().shutdownDelayMs);
      if (hostCallback_ != nullptr) (void)hostCallback_(kHostStop);
      break;
    default:
      break;
  }
  FinishWorkerRequest();
}

void CSarnowPro::WorkerInitialize() {
  const MapperTimings& timings = GetMapperTimings();
  const std::string folder = platform::Utf8FromU16(workingDirectory_.View());
  if (!toolbox_->AcquireStringDll()) {
    Log(u"1002: Cannot get access to string DLL. Shutting down.\n");
    std::string why;
    if (CDllMgr* dlls = CDllMgr::GetInstance()) why = dlls->LoadProblems();
    if (why.empty()) why = "no mapping plug-in in " + folder + " holds it";
    StartFailure("the string table (class \"TessalyStringResource\") cannot be had: " + why);
    ChainWorker(kCmdShutdown);
    return;
  }
  for (uint32_t tried = 0; tried < kRegisterTries; ++tried) {
    if (dmiMA_->Register()) break;
    if (tried == 0) {
      const std::string words =
          "waiting for the DMI service provider, which did not answer: " +
          std::to_string(kRegisterTries) + " tries, one every " +
          std::to_string(timings.registerRetryMs / 1000) + " s";
      Log(platform::U16FromUtf8(words + "\n"));
      StartNotice(words);
    }
    (void)WaitStop(timings.registerRetryMs);
    Log(Text(kTextSpNotResponding));
  }
  if (!sarnowMA_->InitEnvironment(kWorkerThread)) {
    StartFailure("no connection to the WMI data in " + platform::wmi::MofFolderFromEnvironment());
    ChainWorker(kCmdShutdown);
    return;
  }
  if (dmiMA_->GetOwnComponentId() != 0) {
    dmiCI_->RegisterOwnComponent();
    dmiMA_->ClearHotwireList();
    ChainWorker(kCmdDiscover);
  } else {
    Log(Text(kTextNoOwnComponent));
    if (!dmiMA_->IsRegistered()) {
      StartFailure("the DMI service provider did not answer " + std::to_string(kRegisterTries) +
                   " tries to register, so its own component cannot be reached");
    } else {
      StartFailure("its own component is not in the service provider's database and was not "
                   "installed from " + folder + "/Mif/Tessaly.Mif (see " + folder + "/Tessaly.log)");
    }
    ChainWorker(kCmdShutdown);
  }
}

void CSarnowPro::WorkerDiscover() {
  const MapperTimings& timings = GetMapperTimings();
  platform::SYSTEMTIME start;
  platform::GetLocalTime(&start);
  for (uint32_t s = 0; s < discoveryPauseSeconds_ && !stopRequest_ && !terminate_; ++s) {
    if (WaitStop(timings.discoveryStepMs)) break;
  }
  (void)WaitStop(timings.discoveryStepMs);
  if (dmiMA_->IsRegistered()) {
    (void)WaitStop(timings.discoveryStepMs);
    // Under the callback lock, given up between instances.
    sarnowMA_->DiscoverAll();
  } else {
    Log(Text(kTextNotRegistered));
  }
  ChainWorker(kCmdActivate);
  if ((loggingLevel_ & kTraceDiscoveryTiming) != 0) Log(Text(kTextDiscovery) + Elapsed(start));
  platform::SleepMs(timings.startPollMs);
}

void CSarnowPro::WorkerActivate() {
  platform::SYSTEMTIME start;
  platform::GetLocalTime(&start);
  (void)dmiMA_->ActivateMappedComponents(0);
  if ((loggingLevel_ & kTraceActivationTiming) != 0) Log(Text(kTextActivation) + Elapsed(start));
  sarnowMA_->RegisterForEvents(0);
  // With the subscriptions in place every later creation and deletion is
  // an event: what went before them is settled by the event thread,
  // which holds the callback lock as for an event. (Were the worker to
  // wait for that lock while the event thread, holding it for an event,
  // waits for the worker, both would wait for ever.)
  if (dmiMA_->IsRegistered()) RequestSettle();
}
