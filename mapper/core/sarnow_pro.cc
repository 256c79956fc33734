// CSarnowPro: construction, start, stop and the request channels. The
// threads' bodies are in worker_thread.cc and event_thread.cc.
#include "mapper/core/sarnow_pro.h"

#include <algorithm>
#include <chrono>

#include "mapper/core/dll_mgr.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "platform/com/com_ptr.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/com/utf16.h"
#include "platform/os/text.h"

namespace {

// A point in time `ms` from now (kInfinite: never), and what is left of it.
class Deadline {
 public:
  // With kInfinite, Remaining always returns kInfinite. Otherwise Remaining counts down in whole
  // milliseconds from construction.
  explicit Deadline(uint32_t ms)
      : infinite_(ms == platform::kInfinite),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : ms)) {}
  [[nodiscard]] uint32_t Remaining() const {
    if (infinite_) return platform::kInfinite;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    // Past the end this gives 0, not a wrapped unsigned value.
    return left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
  }

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point end_;
};

// True only when the event was signalled; a time-out and a failure both read as false.
bool Signalled(platform::Event& event, uint32_t ms) { return event.Wait(ms) == platform::kWaitObject0; }

}  // namespace

std::atomic<CSarnowPro*> CSarnowPro::instance_{nullptr};

CSarnowPro::CSarnowPro(CoreSetup setup) : setup_(std::move(setup)) {
  // Without a thread starter in the setup, the default starts the body on the given thread. The
  // int is the slot Initialize passes: 0 for the worker, 1 for the event thread.
  if (!setup_.startThread) {
    setup_.startThread = [](int, platform::Thread* thread, std::function<void()> body) {
      return thread->Start(std::move(body));
    };
  }
}

CSarnowPro::~CSarnowPro() {
  // Term has stopped the threads unless it reported a time-out, in which
  // case the host never deletes the core.
  DeleteObjects();
}

// ---- Logging --------------------------------------------------------------------

void CSarnowPro::Log(std::u16string_view line) const {
  if (logger_ != nullptr) logger_->LogEvent(std::u16string(line).c_str());
}

void CSarnowPro::StartFailure(const std::string& words) const {
  if (startFailure_ != nullptr) startFailure_(words);
}

void CSarnowPro::StartNotice(const std::string& words) const {
  if (startNotice_ != nullptr) startNotice_(words);
}

void CSarnowPro::Trace(uint32_t bits, std::u16string_view line) const {
  // Logged only when one of the bits is in the logging level.
  if ((loggingLevel_ & bits) != 0) Log(line);
}

std::u16string CSarnowPro::Text(uint32_t id) const {
  CDmiStringValue s(ProcessDllMgr(), CToolBox::StringTable(), id);
  return std::u16string(s.View());
}

std::u16string CSarnowPro::Elapsed(const platform::SYSTEMTIME& start) const {
  // Empty when there is no toolbox, as after a failed start, so the init-timing line then carries
  // no time.
  if (toolbox_ == nullptr) return {};
  platform::SYSTEMTIME end;
  platform::GetLocalTime(&end);
  platform::BSTR text = toolbox_->ElapsedTimeText(start, &end);
  std::u16string out(TextOf(text));
  // The toolbox's BSTR is freed once it has been copied.
  platform::SysFreeString(text);
  return out;
}

CDllMgrInterface* CSarnowPro::Dlls() { return ProcessDllMgr(); }

bool CSarnowPro::WaitStop(uint32_t ms) { return Signalled(stop_, ms); }

// A flag beside the event: a zero wait on an event may still sleep.
bool CSarnowPro::StopSet() { return stopSet_.load(); }

void CSarnowPro::SetStopEvent() {
  // The flag is set before the event, so a thread that sees the event also reads StopSet as true.
  stopSet_ = true;
  stop_.Set();
}

// ---- Start ----------------------------------------------------------------------

int32_t CSarnowPro::Init(HostConfig* config) {
  logger_ = config->logger;
  hostCallback_ = config->hostCallback;
  startFailure_ = config->startFailure;
  startNotice_ = config->startNotice;
  loggingLevel_ = config->loggingLevel;
  discoveryPauseSeconds_ = config->discoveryPauseSeconds;
  // A working directory that cannot be stored fails Init before any object is made.
  if (!workingDirectory_.SetText(config->workingDirectory.data(),
                                 static_cast<uint32_t>(config->workingDirectory.size()))) {
    return E_FAIL;
  }
  return Initialize() ? S_OK : E_FAIL;
}

void CSarnowPro::RequestStop() { SetStopEvent(); }

platform::IWbemClassObject* CSarnowPro::FirstAssociate(platform::IWbemClassObject* instance,
                                                       const char16_t* resultClass,
                                                       const CDmiStringValue& ns) const {
  // Null while there is no WMI access object: before Initialize makes one, or after DeleteObjects.
  CSarnowMA* wmi = sarnowMA_.get();
  if (wmi == nullptr) return nullptr;
  platform::ComPtr<platform::IEnumWbemClassObject> results(
      wmi->AssociatorQuery(instance, resultClass, ns.Text()));
  if (!results) return nullptr;
  platform::IWbemClassObject* first = nullptr;
  uint32_t returned = 0;
  (void)results->Next(GetMapperTimings().enumeratorNextMs, 1, &first, &returned);
  if (returned == 1) return first;
  // An object delivered without a count of one is released rather than returned.
  if (first != nullptr) first->Release();
  return nullptr;
}

bool CSarnowPro::Initialize() {
  platform::SYSTEMTIME start;
  platform::GetLocalTime(&start);
  if (setup_.prepareWmi) setup_.prepareWmi();

  CoreObjects objects;
  objects.pro = this;
  objects.core = this;
  objects.dlls = ProcessDllMgr();
  // The queue exists before every factory, and the WMI object is handed it later through
  // SetViewObjects.
  queue_ = std::make_unique<CEventQueue>(this);
  // Without a translation factory, objects.translation stays null for the later factories and no
  // WMI-side objects are made below.
  if (setup_.factories.translation) translation_ = setup_.factories.translation(objects);
  objects.translation = translation_.get();
  ToolBoxLinks links;
  links.dlls = objects.dlls;
  links.dllDirectory = platform::Utf8FromU16(workingDirectory_.View());
  links.loggingLevel = loggingLevel_;
  links.firstAssociate = [this](platform::IWbemClassObject* instance, const char16_t* resultClass,
                                const CDmiStringValue& ns) {
    return FirstAssociate(instance, resultClass, ns);
  };
  toolbox_ = std::make_unique<CToolBox>(std::move(links));
  objects.toolbox = toolbox_.get();
  if (setup_.factories.dmiMA) dmiMA_ = setup_.factories.dmiMA(objects);
  objects.dmiMA = dmiMA_.get();
  // The toolbox learns the MA, possibly null, before the CI factory runs.
  toolbox_->SetDmiClasses(dmiMA_.get());
  (void)CDllMgr::GetInstance();
  if (setup_.factories.dmiCI) dmiCI_ = setup_.factories.dmiCI(objects);
  objects.dmiCI = dmiCI_.get();
  // The WMI access object and the view objects all need the translation; without it none are made
  // and the start fails below.
  if (translation_ != nullptr) {
    sarnowMA_ = std::make_unique<CSarnowMA>(WmiAccessLinks{
        this, toolbox_.get(), translation_.get(), dmiMA_.get(), dmiCI_.get(), nullptr});
    // The view parser with the walker and the event views it loads.
    associationPath_ = std::make_unique<CAssociationPath>(sarnowMA_.get());
    eventList_ = std::make_unique<CEventList>(this, sarnowMA_.get());
    viewInfo_ = std::make_unique<CViewInfo>(ViewInfoLinks{this, toolbox_.get(), sarnowMA_.get(),
                                                          dmiMA_.get(), associationPath_.get(),
                                                          eventList_.get()});
    toolbox_->SetViewKeys(viewInfo_.get());
    // The WMI object learns the view objects only now, since each of them was made with a pointer
    // to it.
    sarnowMA_->SetViewObjects(
        WmiViewObjects{viewInfo_.get(), associationPath_.get(), eventList_.get(), queue_.get()});
  }
  objects.wmi = sarnowMA_.get();
  objects.views = viewInfo_.get();
  if (setup_.factories.brenthal) brenthal_ = setup_.factories.brenthal(objects);
  objects.brenthal = brenthal_.get();
  // The database factory runs with objects.wmi already set, and the WMI object then learns the
  // database.
  if (sarnowMA_ != nullptr) sarnowMA_->SetDatabase(brenthal_.get());
  if (setup_.factories.extrinsic) extrinsic_ = setup_.factories.extrinsic(objects);
  // Published even if the start then fails; DeleteObjects clears it.
  instance_.store(this);

  // The start counts only when all five objects and a logger exist. Any one missing leaves
  // initialized_ false, and everything made is deleted below.
  if (dmiMA_ != nullptr && dmiCI_ != nullptr && sarnowMA_ != nullptr && brenthal_ != nullptr &&
      extrinsic_ != nullptr && logger_ != nullptr) {
    Log(u"1: Tyvane(tm) To DMI Mapper build " + platform::U16FromUtf8(kMapperBuild) + u"\n\n");
    initialized_ = true;
  }

  if (initialized_) {
    // Both commands start at kCmdInitialize, and the poll below waits until the worker moves
    // workerCommand_ off it.
    workerCommand_ = kCmdInitialize;
    eventCommand_ = kCmdInitialize;
    {
      platform::CriticalSectionGuard lock(orderMu_);
      order_ = EventOrder{kCmdInitialize, 0};
    }
    workerLoopOn_ = true;
    eventLoopOn_ = true;
    workerEnded_ = false;
    // If the worker thread cannot start, its loop flags are turned off and the start fails.
    if (!setup_.startThread(0, &worker_, [this] { WorkerThreadProc(); })) {
      workerEnded_ = true;
      workerLoopOn_ = false;
      eventLoopOn_ = false;
      initialized_ = false;
    }
  }
  if (initialized_) {
    while (workerCommand_.load() == kCmdInitialize) platform::SleepMs(GetMapperTimings().startPollMs);
    eventEnded_ = false;
    if (!setup_.startThread(1, &eventThread_, [this] { EvtThreadProc(); })) {
      eventEnded_ = true;
      eventLoopOn_ = false;
      initialized_ = false;
      // The worker runs on without an event thread: stop it before its
      // objects go.
      terminate_ = true;
      SetStopEvent();
      workerLoopOn_ = false;
      workerCommand_ = kCmdNone;
      workerWake_.Set();
      (void)worker_.Join();
    }
  }
  if (!initialized_) {
    // A failed start frees every object made and destroys the DLL manager instance.
    DeleteObjects();
    CDllMgr::DestroyInstance();
  }
  // Timed on both outcomes when kTraceInitTiming is set.
  if ((loggingLevel_ & kTraceInitTiming) != 0) Log(u"Mapper Initialization" + Elapsed(start));
  return initialized_;
}

void CSarnowPro::DeleteObjects() {
  // Cleared first, before the objects reachable through the instance are freed.
  instance_.store(nullptr);
  associationPath_.reset();
  dmiMA_.reset();
  dmiCI_.reset();
  sarnowMA_.reset();
  // The toolbox's view keys point at viewInfo_, so they are cleared before viewInfo_ is freed. The
  // toolbox itself goes after the objects that were given it.
  if (toolbox_ != nullptr) toolbox_->SetViewKeys(nullptr);
  viewInfo_.reset();
  brenthal_.reset();
  extrinsic_.reset();
  toolbox_.reset();
  translation_.reset();
  eventList_.reset();
  queue_.reset();
}

// ---- Stop -----------------------------------------------------------------------

int32_t CSarnowPro::Term() {
  const MapperTimings& timings = GetMapperTimings();
  // The object cache is emptied while the WMI object still exists, before any thread is stopped.
  if (sarnowMA_ != nullptr) sarnowMA_->EmptyObjectCache();
  SetStopEvent();
  // When no thread was started, Term only frees the objects.
  const bool threads = worker_.joinable() || eventThread_.joinable();
  if (threads) {
    // The event thread is waited for first. On a time-out, Term returns E_FAIL without freeing
    // anything.
    if (!Signalled(eventDone_, timings.threadStopMs)) {
      Log(u"1001: Time out while waiting for event thread.\n");
      return E_FAIL;
    }
    // The database is emptied only once the worker has left its request
    // (its long ones end at the stop between two instances or association
    // steps); when it or a callback holding the lock does not finish in
    // time, nothing is freed that they may still touch.
    if (!Signalled(workerDone_, timings.threadStopMs)) {
      Log(u"1000: Time out while waiting for thread.\n");
      return E_FAIL;
    }
    workerDone_.Set();  // the token stays for the wait below
    if (brenthal_ != nullptr && dmiCI_ != nullptr) {
      // The CI's callback lock keeps callbacks out while the database's components are removed.
      if (!dmiCI_->TakeCallbackLock(timings.threadStopMs)) {
        Log(u"1000: Time out while waiting for thread.\n");
        return E_FAIL;
      }
      // NextComponent(0) is asked again after each removal, so the loop ends once no component is
      // left.
      for (uint32_t c = brenthal_->NextComponent(0); c != 0; c = brenthal_->NextComponent(0)) {
        brenthal_->RemoveComponent(c);
      }
      dmiCI_->ReleaseCallbackLock();
    }
    // After the stop event the event thread handles no more events.
    if (queue_ != nullptr) queue_->Drain();
    // The event thread is told to end by terminate_, its loop flag and a cleared command, then
    // woken so it sees them, then joined.
    terminate_ = true;
    eventLoopOn_ = false;
    eventCommand_ = kCmdNone;
    eventWake_.Set();
    (void)eventThread_.Join();
    platform::SleepMs(timings.threadSettleMs);
    // Sets the event thread's idle event so an issuer in a drop-when-busy wait on it is not left
    // waiting out its time.
    eventIdle_.Set();
    // Takes back the token that was set again above, or a later one from the worker.
    if (!Signalled(workerDone_, timings.threadStopMs)) {
      Log(u"1000: Time out while waiting for thread.\n");
      return E_FAIL;
    }
    // The worker is stopped the same way as the event thread.
    workerLoopOn_ = false;
    workerCommand_ = kCmdNone;
    workerWake_.Set();
    (void)worker_.Join();
    platform::SleepMs(timings.threadSettleMs);
  }
  // Reached only when both threads have stopped or none was started.
  DeleteObjects();
  workingDirectory_.Clear();
  CDllMgr::DestroyInstance();
  hostCallback_ = nullptr;
  startFailure_ = nullptr;
  startNotice_ = nullptr;
  return S_OK;
}

// ---- Requests -------------------------------------------------------------------

bool CSarnowPro::OpenChannel(CChannelHold* channel, platform::Event* idle,
                             IdleRule rule, uint32_t ms) {
  const uint32_t idleMs = GetMapperTimings().requestIdleWaitMs;
  // kDropWhenBusy gives up unless the channel and the thread's idle event both come within one
  // idle time. With 100 ms and the channel taken after 30 ms, the idle event has 70 ms left.
  if (rule == IdleRule::kDropWhenBusy) {
    const Deadline deadline(idleMs);
    if (!channel->Take(idleMs)) return false;
    if (Signalled(*idle, deadline.Remaining())) {
      // Reset by the issuer, so the next issuer waits until the thread is idle again.
      idle->Reset();
      return true;
    }
    // The channel is given back when the thread stays busy, so a drop leaves the channel free.
    channel->Give();
    return false;
  }
  // Retries the channel in poll steps and gives up only when the stop is set or the worker has
  // gone.
  if (rule == IdleRule::kUntilStop) {
    const uint32_t step = GetMapperTimings().threadEndPollMs;
    while (!channel->Take(step)) {
      if (StopSet() || WorkerGone()) return false;
    }
    return true;
  }
  // An issuer that goes on regardless of the idle wait needs none: the
  // thread's token says when it may hand over.
  return channel->Take(ms);
}

RequestResult CSarnowPro::SendWorkerRequest(WorkerRequest* request, IdleRule rule,
                                            uint32_t timeoutMs) {
  // The job copies or takes everything the request points to, so it stays valid if the issuer
  // times out and frees its arguments.
  auto job = std::make_shared<WorkerJob>();
  job->command = request->command;
  // The value info moves into the job; giveBack deletes it on every path where the worker never
  // gets the job.
  job->valueInfo = std::exchange(request->valueInfo, nullptr);
  job->language.Assign(request->language);
  job->value.Assign(request->value);
  job->componentId = request->componentId;
  job->groupId = request->groupId;
  job->object = platform::ComPtr<platform::IWbemClassObject>::Retain(request->object);
  request->result = nullptr;
  request->status = 0;

  const Deadline deadline(timeoutMs);
  CChannelHold channel(&workerChannel_);
  const auto giveBack = [&] {
    CToolBox::DeleteValueInfo(std::exchange(job->valueInfo, nullptr));
  };
  // The worker's token within the bound; false when it did not come or the
  // worker has gone.
  const auto waitToken = [&] {
    for (;;) {
      const uint32_t left = deadline.Remaining();
      // Waits in slices of at most the thread-end poll time, so a worker ending or a stop is seen
      // even under an infinite bound.
      if (Signalled(workerDone_, std::min(left, GetMapperTimings().threadEndPollMs))) return true;
      if (left == 0 || WorkerGone() || (rule == IdleRule::kUntilStop && StopSet())) return false;
    }
  };
  if (WorkerGone() || !OpenChannel(&channel, &workerIdle_, rule, timeoutMs)) {
    giveBack();
    // A closed channel counts as dropped for kDropWhenBusy or a gone worker, and as timed out
    // otherwise.
    return rule == IdleRule::kDropWhenBusy || WorkerGone() ? RequestResult::kDropped
                                                           : RequestResult::kTimedOut;
  }
  // The token: the worker has finished the request before this one.
  if (!waitToken()) {
    giveBack();
    return WorkerGone() ? RequestResult::kDropped : RequestResult::kTimedOut;
  }
  {
    // job_ is published under jobMu_ before the command and the wake, so the worker finds the job
    // when it wakes.
    platform::CriticalSectionGuard lock(jobMu_);
    job_ = job;
  }
  workerCommand_ = request->command;
  workerWake_.Set();
  // The second token wait: the worker gives the token back when it has finished this job.
  const bool done = waitToken();
  if (!done && WorkerGone()) {
    // The worker ended before it took the request: it is the issuer's again.
    platform::CriticalSectionGuard lock(jobMu_);
    // The worker never took the job only if job_ still holds it; otherwise the path below decides
    // under the job's mutex.
    if (job_ == job) {
      job_.reset();
      giveBack();
      return RequestResult::kDropped;
    }
  }
  std::lock_guard<std::mutex> lock(job->mu);
  // If the wait failed but the worker had finished anyway, the results are still taken. Otherwise
  // the job is marked abandoned under the mutex that guards finished, and the issuer leaves with
  // kTimedOut.
  if (!done && !job->finished) {
    job->abandoned = true;
    return RequestResult::kTimedOut;
  }
  // The result now belongs to the issuer, and the job is left holding null.
  request->result = std::exchange(job->result, nullptr);
  request->status = job->status;
  // The token for the next issuer (when the worker's own set is still to
  // come, it stays set from there).
  if (done) workerDone_.Set();
  return RequestResult::kDone;
}

bool CSarnowPro::RequestWorker(uint32_t command, uint32_t component, uint32_t group,
                               platform::IWbemClassObject* object) {
  WorkerRequest request;
  request.command = static_cast<ThreadCommand>(command);
  request.componentId = component;
  request.groupId = group;
  request.object = object;
  // No time bound; the request ends early only at a stop or when the worker has gone. Any outcome
  // other than done is logged as given up.
  if (SendWorkerRequest(&request, IdleRule::kUntilStop, platform::kInfinite) == RequestResult::kDone) {
    return true;
  }
  Log(u"\nWorker request " + DecimalText(command) + u" given up: the mapper stops.\n");
  return false;
}

RequestResult CSarnowPro::PostWorkerRequest(WorkerRequest* request, IdleRule rule) {
  auto job = std::make_shared<WorkerJob>();
  job->command = request->command;
  job->valueInfo = std::exchange(request->valueInfo, nullptr);
  job->componentId = request->componentId;
  job->groupId = request->groupId;
  job->object = platform::ComPtr<platform::IWbemClassObject>::Retain(request->object);
  job->abandoned = true;  // nobody waits for its results
  CChannelHold channel(&workerChannel_);
  if (WorkerGone() || !OpenChannel(&channel, &workerIdle_, rule, platform::kInfinite)) {
    CToolBox::DeleteValueInfo(std::exchange(job->valueInfo, nullptr));
    return RequestResult::kDropped;
  }
  // Waits for the token with no bound, polling for the worker's end.
  while (!Signalled(workerDone_, GetMapperTimings().threadEndPollMs)) {
    if (WorkerGone()) {
      CToolBox::DeleteValueInfo(std::exchange(job->valueInfo, nullptr));
      return RequestResult::kDropped;
    }
  }
  {
    platform::CriticalSectionGuard lock(jobMu_);
    // The job is moved in, so the poster keeps no handle to it.
    job_ = std::move(job);
  }
  workerCommand_ = request->command;
  workerWake_.Set();
  // kDone means only that the worker was woken with the job, not that the job ran.
  return RequestResult::kDone;
}

RequestResult CSarnowPro::PostEventRequest(ThreadCommand command, uint32_t componentId,
                                           IdleRule rule) {
  // An ended event thread drops the request before the channel is taken.
  if (eventEnded_) return RequestResult::kDropped;
  CChannelHold channel(&eventChannel_);
  if (!OpenChannel(&channel, &eventIdle_, rule, platform::kInfinite)) return RequestResult::kDropped;
  // Reset before the order is published, so only the event thread's set for this order ends the
  // wait below.
  eventTaken_.Reset();
  {
    platform::CriticalSectionGuard lock(orderMu_);
    // order_ holds one pending order, written under orderMu_ while the channel is held.
    order_ = EventOrder{command, componentId};
  }
  eventWake_.Set();
  while (!Signalled(eventTaken_, GetMapperTimings().threadEndPollMs)) {
    if (eventEnded_) return RequestResult::kDropped;
  }
  return RequestResult::kDone;
}

void CSarnowPro::SetStopRequest() {
  // Unlike RequestStop, this sets no stop event; it only flags the request and wakes the worker.
  stopRequest_ = true;
  workerWake_.Set();
}
