// CSarnowPro: the mapper's core object. It makes every other object of the
// mapper (the DMI side through the factory table of core_links.h), owns
// the worker thread, which starts the mapper and does every WMI read and
// write a DMI call asks for, and the event thread, which handles the
// queued WMI events, and carries the requests other threads hand to them.
//
// Requests. Each thread has a request channel. An issuer holds the
// channel's lock from writing the request until the worker has finished it
// (Send) or the thread has taken it (Post), so no issuer ever sees
// another's arguments or results. A Send with a bound that runs out
// abandons the request: the worker finishes it and frees it (the ValueInfo,
// the copies of the DMI data and any result); the issuer gets
// kTimedOut and never touches it again. With IdleRule::kDropWhenBusy the
// request is dropped when the thread does not go idle within
// MapperTimings::requestIdleWaitMs (the lock wait counts against it).
// Queued WMI events only wake the event thread, which looks for them before
// each idle wait; a hot-wire request runs after the event in hand.
//
// Start and stop order: docs/mapper.md.
//
// Thread-safety: Init, Term and the destructor belong to the host's main
// thread; RequestStop, the requests and the CCoreState operations may be
// called from any thread.
#ifndef MAPPER_CORE_SARNOW_PRO_H_
#define MAPPER_CORE_SARNOW_PRO_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/thread_annotations.h"
#include "mapper/core/core_entry.h"
#include "mapper/core/core_links.h"
#include "mapper/core/map_object.h"
#include "mapper/core/owned_dmi_data.h"
#include "mapper/core/string_value.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/event_list.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/view_info.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/event_queue.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/com/com_ptr.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"

// The build text of the start-up line.
inline constexpr char kMapperBuild[] = "1.1.16.108";
// How often the worker tries to register with the service provider.
inline constexpr uint32_t kRegisterTries = 10;

// How the core object is made: the DMI side, and what prepares WMI before
// the worker starts (by default the stand-in's locator and the process's
// repository). Tests give fakes and their own repository.
struct CoreSetup {
  CoreFactories factories;
  std::function<void()> prepareWmi;
  // Starts a thread of the core (0 worker, 1 event thread); a test may
  // make it fail.
  std::function<bool(int which, platform::Thread* thread, std::function<void()> body)> startThread;
};

// The setup of the shipped program.
[[nodiscard]] CoreSetup ProcessCoreSetup();

// One request to the worker.
struct WorkerRequest {
  ThreadCommand command = kCmdNone;
  // 2, 3: the value's name, which the core takes over (and frees).
  ValueInfo* valueInfo = nullptr;
  const DmiString* language = nullptr;      // 2; copied
  const DmiAttributeData* value = nullptr;  // 3; copied
  uint32_t componentId = 0;
  uint32_t groupId = 0;
  platform::IWbemClassObject* object = nullptr;  // 15, 16; the core takes its own reference
  // Results of a finished Send.
  VariantInfo* result = nullptr;  // 2: the caller's (CToolBox::DeleteVariantInfo)
  int32_t status = 0;             // 3
};

// kDropWhenBusy: dropped when the thread does not go idle within
// requestIdleWaitMs; kGoOn: waits within the issuer's bound; kUntilStop:
// waits until the thread takes the request or the core's stop event is
// set (then dropped).
enum class IdleRule { kDropWhenBusy, kGoOn, kUntilStop };

// A request channel's lock: one issuer at a time, taken within a bound.
class CChannelLock {
 public:
  bool Take(uint32_t ms) { return free_.Wait(ms) == platform::kWaitObject0; }
  void Give() { free_.Set(); }

 private:
  platform::Event free_{false, true};
};

// An issuer's hold on a channel, given back when it goes.
class CChannelHold {
 public:
  explicit CChannelHold(CChannelLock* lock) : lock_(lock) {}
  ~CChannelHold() { Give(); }
  CChannelHold(const CChannelHold&) = delete;
  CChannelHold& operator=(const CChannelHold&) = delete;
  bool Take(uint32_t ms) { return held_ = lock_->Take(ms); }
  void Give() {
    if (held_) lock_->Give();
    held_ = false;
  }

 private:
  CChannelLock* lock_;
  bool held_ = false;
};
enum class RequestResult { kDone, kDropped, kTimedOut };

class CSarnowPro final : public CMapObject, public CMapperCore, public CCoreState {
 public:
  explicit CSarnowPro(CoreSetup setup);
  ~CSarnowPro() override;

  [[nodiscard]] const char* GetTypeName() const override { return "CSarnowPro"; }

  // The host's calls (core_entry.h).
  int32_t Init(HostConfig* config) override;
  int32_t Term() override;
  void RequestStop() override;

  // Makes the objects and starts the threads; true when the core runs.
  bool Initialize();

  // Requests.
  RequestResult SendWorkerRequest(WorkerRequest* request, IdleRule rule, uint32_t timeoutMs);
  RequestResult PostWorkerRequest(WorkerRequest* request, IdleRule rule);
  // CCoreState: the event handlers' requests (kUntilStop).
  bool RequestWorker(uint32_t command, uint32_t component, uint32_t group,
                     platform::IWbemClassObject* object) override;
  // kCmdHwInhibit or kCmdHwEnable for a component.
  RequestResult PostEventRequest(ThreadCommand command, uint32_t componentId, IdleRule rule);
  // The stop command of the instrumentation: the worker runs kCmdShutdown
  // once it has finished what it does.
  void SetStopRequest();

  // CCoreState.
  bool WaitStop(uint32_t ms) override;
  [[nodiscard]] bool StopRequested() const override { return stopRequest_.load(); }
  [[nodiscard]] bool Terminating() const override { return terminate_.load(); }
  void WakeEventThread() override { eventWake_.Set(); }
  // Asks the event thread to settle what an activation left
  // (kCmdSettle), without waiting for it.
  void RequestSettle() {
    settleWanted_ = true;
    eventWake_.Set();
  }
  [[nodiscard]] uint32_t LoggingLevel() const override { return loggingLevel_; }
  CDllMgrInterface* Dlls() override;

  // The objects (null before Initialize and after Term).
  [[nodiscard]] CSarnowMA* Wmi() const { return sarnowMA_.get(); }
  // The first object of the WMI access object's AssociatorQuery(instance,
  // resultClass, ns) (a new reference), or null (also before the access
  // object exists): the toolboxes' class-and-property operand of a unit
  // translation.
  platform::IWbemClassObject* FirstAssociate(platform::IWbemClassObject* instance,
                                             const char16_t* resultClass,
                                             const CDmiStringValue& ns) const;
  [[nodiscard]] CToolBox* ToolBox() const { return toolbox_.get(); }
  [[nodiscard]] CEventQueue* EventQueue() const { return queue_.get(); }
  [[nodiscard]] CViewInfo* ViewInfo() const { return viewInfo_.get(); }
  [[nodiscard]] CAssociationPath* AssociationPath() const { return associationPath_.get(); }
  [[nodiscard]] CEventList* EventList() const { return eventList_.get(); }

  // The running core, or null.
  [[nodiscard]] static CSarnowPro* Instance() { return instance_.load(); }

 private:
  // A request in the worker's hands, shared by issuer and worker until
  // both are done with it.
  struct WorkerJob {
    ThreadCommand command = kCmdNone;
    ValueInfo* valueInfo = nullptr;  // owned
    COwnedDmiString language;
    COwnedAttributeData value;
    uint32_t componentId = 0;
    uint32_t groupId = 0;
    platform::ComPtr<platform::IWbemClassObject> object;
    VariantInfo* result = nullptr;  // owned until handed to the issuer
    int32_t status = 0;
    std::mutex mu;
    bool finished = false;   // guarded by mu
    bool abandoned = false;  // guarded by mu
  };
  struct EventOrder {
    uint32_t command = kCmdNone;
    uint32_t componentId = 0;
  };

  void WorkerThreadProc();
  void RunWorkerCommand(uint32_t command);
  void WorkerInitialize();
  void WorkerDiscover();
  void WorkerActivate();
  void ChainWorker(uint32_t next);
  void FinishWorkerRequest();
  [[nodiscard]] std::shared_ptr<WorkerJob> CurrentJob();

  void EvtThreadProc();
  uint32_t TakeEventOrder(uint32_t* componentId);
  void ProcessOneEvent();
  // kCmdSettle: the sweep for views made before the subscriptions, the
  // activation of what waits, and reconciliation (event thread).
  void EventSettle();

  // Takes `channel` within `ms`; with kDropWhenBusy also waits for the
  // thread to go idle (both within requestIdleWaitMs). False (not held)
  // when the request is not to be made.
  bool OpenChannel(CChannelHold* channel, platform::Event* idle,
                   IdleRule rule, uint32_t ms);
  void DeleteObjects();
  void Log(std::u16string_view line) const;
  // Hands the words of a failed start to the host (HostConfig::startFailure).
  void StartFailure(const std::string& words) const;
  // Hands a start's waiting to the host (HostConfig::startNotice).
  void StartNotice(const std::string& words) const;
  void Trace(uint32_t bits, std::u16string_view line) const;
  [[nodiscard]] std::u16string Text(uint32_t id) const;
  [[nodiscard]] std::u16string Elapsed(const platform::SYSTEMTIME& start) const;
  [[nodiscard]] bool StopSet();
  void SetStopEvent();
  // The worker has left its loop and finished its last request.
  [[nodiscard]] bool WorkerGone() const { return workerEnded_.load() && !workerAlive_.load(); }

  CoreSetup setup_;
  CEventLogger* logger_ = nullptr;
  HostCallbackFn hostCallback_ = nullptr;
  StartFailureFn startFailure_ = nullptr;
  StartNoticeFn startNotice_ = nullptr;
  uint32_t loggingLevel_ = 0;
  uint32_t discoveryPauseSeconds_ = 0;
  CDmiStringValue workingDirectory_;
  std::atomic<bool> initialized_{false};

  std::unique_ptr<CEventQueue> queue_;
  std::unique_ptr<CToolBoxTranslation> translation_;
  std::unique_ptr<CToolBox> toolbox_;
  std::unique_ptr<CDmiMA> dmiMA_;
  std::unique_ptr<CDmiCI> dmiCI_;
  std::unique_ptr<CSarnowMA> sarnowMA_;
  std::unique_ptr<CAssociationPath> associationPath_;
  std::unique_ptr<CEventList> eventList_;
  std::unique_ptr<CViewInfo> viewInfo_;
  std::unique_ptr<Brenthal> brenthal_;
  std::unique_ptr<CExtrinsic> extrinsic_;

  platform::Thread worker_;
  platform::Thread eventThread_;
  std::atomic<bool> stopRequest_{false};
  std::atomic<bool> settleWanted_{false};
  std::atomic<bool> terminate_{false};
  std::atomic<bool> workerLoopOn_{false};
  std::atomic<bool> eventLoopOn_{false};
  std::atomic<bool> workerAlive_{false};
  std::atomic<bool> eventAlive_{false};
  // Set when the thread has left its loop or never started: requests to it
  // return at once.
  std::atomic<bool> workerEnded_{true};
  std::atomic<bool> eventEnded_{true};
  std::atomic<uint32_t> workerCommand_{kCmdNone};
  std::atomic<uint32_t> eventCommand_{kCmdNone};

  platform::Event workerWake_{false, true};
  platform::Event eventWake_{false, true};
  platform::Event workerDone_{false, false};
  platform::Event eventDone_{false, false};
  platform::Event workerIdle_{true, true};
  platform::Event eventIdle_{true, true};
  platform::Event stop_{true, false};
  std::atomic<bool> stopSet_{false};  // set with stop_
  // Set by the event thread when it has taken a posted order.
  platform::Event eventTaken_{false, false};

  CChannelLock workerChannel_;
  CChannelLock eventChannel_;
  platform::CriticalSection jobMu_;
  std::shared_ptr<WorkerJob> job_ GUARDED_BY(jobMu_);
  platform::CriticalSection orderMu_;
  EventOrder order_ GUARDED_BY(orderMu_);

  static std::atomic<CSarnowPro*> instance_;
};

#endif  // MAPPER_CORE_SARNOW_PRO_H_
