// CSarnowPro's event thread: the queued WMI events, one at a time, and the
// hot-wire requests. Every trace here is under kTraceEventThread.
#include <string>

#include "mapper/core/mapper_timings.h"
#include "mapper/core/sarnow_pro.h"
#include "mapper/wmi/wmi_text.h"

namespace {

// The handler traces of each kind: "Process <name> event\n" before,
// "<name>Event Done\n" after.
const char16_t* KindName(EventKind kind) {
  switch (kind) {
    case kEventInstanceCreation:
      return u"InstanceCreation";
    case kEventInstanceDeletion:
      return u"InstanceDeletion";
    case kEventInstanceModification:
      return u"InstanceModification";
    case kEventExtrinsic:
      return u"Extrinsic";
    case kEventCompViewCreation:
      return u"ComponentViewCreation";
    case kEventCompViewDeletion:
      return u"ComponentViewDeletion";
    case kEventCompViewModification:
      return u"ComponentViewModification";
    // Any other kind, kEventNone included, gets null; ProcessOneEvent then traces it as
    // unrecognized.
    default:
      return nullptr;
  }
}

}  // namespace

uint32_t CSarnowPro::TakeEventOrder(uint32_t* componentId) {
  EventOrder order;
  {
    platform::CriticalSectionGuard lock(orderMu_);
    // The order is swapped out under orderMu_ and order_ is left empty, so each order is taken
    // once.
    order = std::exchange(order_, EventOrder{});
  }
  // eventTaken_ is signalled only when a real command was taken.
  if (order.command != kCmdNone) eventTaken_.Set();
  *componentId = order.componentId;
  return order.command;
}

void CSarnowPro::EvtThreadProc() {
  Trace(kTraceEventThread, u"EvtThreadproc started\n");
  eventAlive_ = true;
  const MapperTimings& timings = GetMapperTimings();
  while (eventLoopOn_) {
    // Each turn releases the callback lock and takes it again before the command runs, so an idle
    // thread waits without holding it.
    dmiCI_->ReleaseCallbackLock();
    uint32_t command = kCmdNone;
    uint32_t component = 0;
    // Terminating still passes through the lock take below; the loop then breaks, and the lock is
    // released after the loop.
    if (terminate_) {
      Trace(kTraceEventThread, u"EvtThreadProc shutting down\n");
      eventLoopOn_ = false;
      eventCommand_ = kCmdNone;
    } else {
      command = TakeEventOrder(&component);
      // The priority is: an explicit order, then a pending settle (the exchange clears the flag so
      // each request settles once), then the queued events.
      if (command == kCmdNone && !StopSet() && settleWanted_.exchange(false)) command = kCmdSettle;
      if (command == kCmdNone && !StopSet() && queue_->Count() > 0) {
        Trace(kTraceEventThread, u"More Events in Queue\n");
        command = kCmdProcessEvent;
      } else if (command == kCmdNone) {
        Trace(kTraceEventThread, u"Event Thread idle\n");
        // Idle is signalled before the wait, so requesters can see it. After waking, the same
        // sources are checked in the same order.
        eventIdle_.Set();
        (void)eventWake_.Wait(platform::kInfinite);
        command = TakeEventOrder(&component);
        if (command == kCmdNone && !StopSet() && settleWanted_.exchange(false)) command = kCmdSettle;
        if (command == kCmdNone && !StopSet() && queue_->Count() > 0) command = kCmdProcessEvent;
      }
    }
    eventIdle_.Reset();
    (void)dmiCI_->TakeCallbackLock(platform::kInfinite);
    // A stop seen after the lock was taken discards the command, which then takes the NOOP path.
    if (StopSet()) command = kCmdNone;
    eventCommand_ = command;
    Trace(kTraceEventThread, u"Event Thread active\n");
    if (!eventLoopOn_) break;
    // eventDone_ is reset before each command and set after it, so a waiter sees the command
    // finish.
    eventDone_.Reset();
    switch (command) {
      // The two waits of eventThreadStartMs end early on a stop; then the thread's environment is
      // set up.
      case kCmdInitialize:
        Trace(kTraceEventThread, u"Event Thread Initialize\n");
        (void)WaitStop(timings.eventThreadStartMs);
        (void)WaitStop(timings.eventThreadStartMs);
        (void)sarnowMA_->InitEnvironment(kEventThread);
        break;
      case kCmdHwInhibit:
        Trace(kTraceEventThread, u"Event Thread HW Inhibit\n");
        (void)dmiMA_->InhibitHotwire(component);
        break;
      case kCmdHwEnable:
        Trace(kTraceEventThread, u"Event Thread HW Enable\n");
        (void)dmiMA_->RemoveHotwireInhibit(component);
        break;
      case kCmdProcessEvent:
        Trace(kTraceEventThread, u"Event Thread Process Event\n");
        ProcessOneEvent();
        break;
      case kCmdSettle:
        Trace(kTraceEventThread, u"Event Thread Settle\n");
        EventSettle();
        break;
      default:
        Trace(kTraceEventThread, u"Event Thread NOOP\n");
        break;
    }
    eventCommand_ = kCmdNone;
    eventDone_.Set();
  }
  dmiCI_->ReleaseCallbackLock();
  Trace(kTraceEventThread, u"End EvtThreadProc main loop\n");
  // The ended state is published before eventDone_ is set, so a waiter woken by it sees the thread
  // ended. eventAlive_ drops last.
  eventCommand_ = kCmdEnded;
  eventEnded_ = true;
  sarnowMA_->TermEnvironment(kEventThread);
  eventDone_.Set();
  eventAlive_ = false;
  Trace(kTraceEventThread, u"EvtThreadProc terminated\n");
}

void CSarnowPro::EventSettle() {
  // Nothing is settled while the service is not registered.
  if (!dmiMA_->IsRegistered()) return;
  // A view made after discovery listed the views raised no creation
  // event; it is discovered now. Components that wait (found now, or left
  // waiting while the service provider was away) are activated, and new
  // groups subscribed, as for a created view; then what the mapper serves
  // is reconciled with the views.
  const uint32_t found = sarnowMA_->SweepForNewViews();
  // Activation always runs. Group events are subscribed when it reports a change or the sweep
  // found views.
  if (dmiMA_->ActivateMappedComponents(0) != 0 || found != 0) {
    (void)RequestWorker(kCmdRegisterGroupEvents, 0, 0, nullptr);
  }
  // Reconcile runs on every registered settle.
  dmiMA_->Reconcile();
}

void CSarnowPro::ProcessOneEvent() {
  QueuedEvent* event = nullptr;
  // Pop fills `event` and returns its kind; kEventNone is traced as unrecognized.
  const EventKind kind = queue_->Pop(&event);
  const char16_t* name = KindName(kind);
  if (kind == kEventNone) {
    Trace(kTraceEventThread, u"Unrecognized event\n");
  } else if (name == nullptr) {
    Trace(kTraceEventThread, u"Unrecoginzed Event Type: " + DecimalText(kind) + u"\n");
  } else {
    Trace(kTraceEventThread, std::u16string(u"Process ") + name + u" event\n");
    switch (kind) {
      case kEventInstanceCreation:
        sarnowMA_->OnInstanceCreation(event);
        break;
      case kEventInstanceDeletion:
        sarnowMA_->OnInstanceDeletion(event);
        break;
      case kEventInstanceModification:
        sarnowMA_->OnInstanceModification(event);
        break;
      case kEventExtrinsic:
        // The extrinsic handler receives only the event object, not the record.
        extrinsic_->ProcessEvent(event->eventObject);
        break;
      case kEventCompViewCreation:
        sarnowMA_->OnComponentViewCreation(event);
        break;
      case kEventCompViewDeletion:
        sarnowMA_->OnComponentViewDeletion(event);
        break;
      // Only kEventCompViewModification reaches here, since a non-null name limits the kinds to
      // the seven above.
      default:
        sarnowMA_->OnComponentViewModification(event);
        break;
    }
    Trace(kTraceEventThread, std::u16string(name) + u"Event Done\n");
  }
  // The record and whatever object the handler left in it.
  CEventQueue::FreeEvent(event);
  // This is only a trace; the loop takes the next event through its own queue count check.
  Trace(kTraceEventThread, queue_->Count() > 0 ? u"Event is pending\n" : u"No events pending\n");
}
