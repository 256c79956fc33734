// CSarnowMA's event subscriptions: per mapped group its extrinsic events
// and the creation, modification and deletion of its source instances, as
// its EventMask asks; once for the mapper the creation, modification and
// deletion of component views. Made on the worker thread; the sinks
// (event_sinks.h) queue what WMI delivers.
#include <string>

#include "mapper/core/event_list.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/event_sinks.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"

using platform::ComPtr;
using platform::IWbemServices;

namespace {

// Identifiers passed to text(). The queries below are built only by joining these texts with class
// names and a group's within clause.
enum : uint32_t {
  kTextMappingNamespace = 72,
  kTextComponentView = 73,
  kTextWql = 100,
  kTextSelectFrom = 275,
  kTextModificationEvent = 276,
  kTextCreationEvent = 277,
  kTextDeletionEvent = 278,
  kTextOr = 279,
  kTextQuote = 280,
  kTextTargetInstance = 281,
  kTextIsa = 282,
  kTextSelectFromExtrinsic = 307,
  kTextWithin = 332,
  kTextWhere = 336,
  kTextCreationFailed = 339,
  kTextDoesNotExist = 340,
  kTextNamespaceEnd = 341,
  kTextDeletionFailed = 342,
  kTextModificationFailed = 343,
};

// EventMask bits.
constexpr uint32_t kMaskCreation = 0x1;
constexpr uint32_t kMaskModification = 0x2;
constexpr uint32_t kMaskDeletion = 0x4;
// Bits combine and are tested one by one: a mask of 0x9 subscribes creation and extrinsic events
// but neither modification nor deletion.
constexpr uint32_t kMaskExtrinsic = 0x8;

// subscribeGroup skips such entries; for creation, a placeholder primary class ends the walk of
// source classes.
bool IsPlaceholder(const CDmiStringValue& cls) { return cls.Contains(kPlaceholderClass, false); }

// True when the class exists in the namespace of `services`.
bool ClassExists(IWbemServices* services, std::u16string_view cls) {
  CBstr name(cls);
  // Only the result code counts: no object pointer is passed, so no copy of the class is asked
  // for.
  return platform::SUCCEEDED(services->GetObject(name.get(), 0, nullptr, nullptr, nullptr));
}

}  // namespace

// Logs the query when WQL tracing is on, then starts an asynchronous notification query whose
// deliveries go to the sink. On failure the sink is left as it was, and the caller releases it.
bool CSarnowMA::subscribe(IWbemServices* services, const std::u16string& query, CEventSink* sink) {
  if (tracing(kTraceWqlText)) log(u"ExecNotificationQueryAsync Query:\n" + query + u"\n");
  CBstr language(text(kTextWql));
  CBstr q(query);
  if (platform::FAILED(services->ExecNotificationQueryAsync(language.get(), q.get(), 0, nullptr,
                                                             sink->AsWbemSink()))) {
    return false;
  }
  // Only after a successful start does the sink hold the services.
  sink->HoldServices(services);
  return true;
}

// Builds one query over every existing class that the kind covers, joined with or, and returns the
// sink with the creator's reference, or null. For a group with classes A and B the text is
// SelectFrom, event, Within, withinClause, Where, then TargetInstance Isa A Quote, then Or, then
// TargetInstance Isa B Quote.
CEventSink* CSarnowMA::subscribeGroup(EventKind kind, uint32_t component, uint32_t group,
                                      GroupInfo* info, IWbemServices* services,
                                      const CDmiStringValue& ns) {
  // Any kind other than creation or deletion is taken as modification, for both the event text and
  // the failure text.
  const uint32_t eventText = kind == kEventInstanceCreation   ? kTextCreationEvent
                             : kind == kEventInstanceDeletion ? kTextDeletionEvent
                                                              : kTextModificationEvent;
  const uint32_t failText = kind == kEventInstanceCreation   ? kTextCreationFailed
                            : kind == kEventInstanceDeletion ? kTextDeletionFailed
                                                             : kTextModificationFailed;
  auto* sink = new (std::nothrow) CEventSink(kind, component, group, viewObjects_.queue);
  if (sink == nullptr) return nullptr;
  std::u16string query;
  // The first class opens the query with the select, event, within and where texts; each later
  // class is joined with the or text.
  const auto add = [&](const CDmiStringValue& cls) {
    query += query.empty() ? text(kTextSelectFrom) + text(eventText) + text(kTextWithin) +
                                 std::u16string(info->withinClause.View()) + text(kTextWhere)
                           : text(kTextOr);
    query += text(kTextTargetInstance) + text(kTextIsa) + std::u16string(cls.View()) + text(kTextQuote);
  };
  uint32_t key = 0;
  // The walk ends when the list returns key 0, not on a null entry; a null entry is only skipped.
  for (auto* entry = static_cast<SourceClassEntry*>(info->sourceClasses->First(&key)); key != 0;
       entry = static_cast<SourceClassEntry*>(info->sourceClasses->Next(&key))) {
    // Creation: the primary source class only (a missing one is not
    // replaced by the next source class), then the association classes
    // (a missing one is left out without a log).
    const bool last = kind == kEventInstanceCreation;
    // For creation, last stops the walk after the first entry, whether that entry is added,
    // missing or a placeholder. Other kinds walk every source class.
    if (entry == nullptr || entry->name == nullptr || IsPlaceholder(*entry->name)) {
      if (last) break;
      continue;
    }
    // A missing class is logged with the namespace and left out; the other classes are still
    // subscribed.
    if (!ClassExists(services, entry->name->View())) {
      log(text(failText) + std::u16string(entry->name->View()) + text(kTextDoesNotExist) +
          std::u16string(ns.View()) + text(kTextNamespaceEnd));
    } else {
      add(*entry->name);
    }
    if (last) break;
  }
  // Association classes join only creation queries, and only when they exist.
  if (kind == kEventInstanceCreation && info->associators != nullptr) {
    uint32_t k = 0;
    for (auto* cls = static_cast<CDmiStringValue*>(info->associators->First(&k)); k != 0;
         cls = static_cast<CDmiStringValue*>(info->associators->Next(&k))) {
      if (cls != nullptr && !IsPlaceholder(*cls) && ClassExists(services, cls->View())) add(*cls);
    }
  }
  // With no existing class the query is empty, so nothing is subscribed and null comes back. The
  // caller's sink field stays null, and a later RegisterForEvents tries again.
  if (query.empty() || !subscribe(services, query, sink)) {
    sink->Release();
    return nullptr;
  }
  return sink;
}

// component and group are unused, because the extrinsic sink carries no group. When no class is
// found, or the class is missing from the namespace, nothing is recorded and extrinsicSubscribed
// stays 0.
void CSarnowMA::subscribeExtrinsic(uint32_t component, uint32_t group, GroupInfo* info,
                                   IWbemServices* services, const CDmiStringValue& ns) {
  (void)component;
  (void)group;
  CEventList* events = viewObjects_.events;
  const CDmiStringValue* cls =
      events != nullptr && !info->extrinsicEventView.IsEmpty()
          ? events->FindExtrinsicClass(info->extrinsicEventView, info->groupViewClass)
          : nullptr;
  if (cls == nullptr || cls->IsEmpty() || !ClassExists(services, cls->View())) return;
  // Extrinsic events carry no group: the event thread finds the group.
  auto* sink = new (std::nothrow) CEventSink(kEventExtrinsic, 0, 0, viewObjects_.queue);
  if (sink == nullptr) return;
  const std::u16string query = text(kTextSelectFromExtrinsic) + std::u16string(cls->View()) + u" " +
                               text(kTextWithin) + std::u16string(info->withinClause.View());
  // The entry is recorded even when the query fails, then with a null sink. ExtrinsicSubscriptions
  // counts such entries, and CancelSubscriptions skips them.
  ExtrinsicSubscription subscription;
  subscription.ns = ns.View();
  if (subscribe(services, query, sink)) {
    subscription.sink = sink;
    info->extrinsicSubscribed = 1;
  } else {
    sink->Release();
  }
  // extrinsic_ is read under this same lock by CancelSubscriptions and ExtrinsicSubscriptions.
  platform::CriticalSectionGuard lock(subscriptionsMu_);
  extrinsic_.push_back(std::move(subscription));
}

// Walks every component and group of the database and subscribes what each EventMask asks for.
// Only a subscription that is not yet present is made, so calling again retries just the ones that
// are missing. A nonzero groupsOnly skips the three component-view subscriptions.
void CSarnowMA::RegisterForEvents(uint32_t groupsOnly) {
  Brenthal* database = links_.brenthal;
  if (database != nullptr) {
    for (uint32_t c = database->NextComponent(0); c != 0; c = database->NextComponent(c)) {
      for (uint32_t g = database->NextGroup(c, 0); g != 0; g = database->NextGroup(c, g)) {
        GroupInfo* info = database->GetGroupInfo(c, g);
        if (info == nullptr || info->sourceClasses == nullptr) continue;
        // The first attribute's source namespace stands for the whole group. A group without
        // attributes, or with an empty namespace, is skipped.
        const uint32_t first = database->NextAttribute(c, g, 0);
        AttributeInfo* attribute = first != 0 ? database->GetAttributeInfo(c, g, first) : nullptr;
        if (attribute == nullptr || attribute->sourceNamespace.IsEmpty()) continue;
        const CDmiStringValue& ns = attribute->sourceNamespace;
        ComPtr<IWbemServices> services =
            GetThisHmmServices(std::u16string(ns.View()).c_str(), kWorkerThread);
        if (!services) continue;
        // Extrinsic subscription is tracked by a flag; the three others are tracked by their sink
        // pointers in GroupInfo.
        if ((info->eventMask & kMaskExtrinsic) != 0 && info->extrinsicSubscribed == 0) {
          subscribeExtrinsic(c, g, info, services.Get(), ns);
        }
        if ((info->eventMask & kMaskModification) != 0 && info->modificationSink == nullptr) {
          info->modificationSink = subscribeGroup(kEventInstanceModification, c, g, info, services.Get(), ns);
        }
        if ((info->eventMask & kMaskCreation) != 0 && info->creationSink == nullptr) {
          info->creationSink = subscribeGroup(kEventInstanceCreation, c, g, info, services.Get(), ns);
        }
        if ((info->eventMask & kMaskDeletion) != 0 && info->deletionSink == nullptr) {
          info->deletionSink = subscribeGroup(kEventInstanceDeletion, c, g, info, services.Get(), ns);
        }
      }
    }
  }
  if (groupsOnly != 0) return;
  ComPtr<IWbemServices> services = GetThisHmmServices(text(kTextMappingNamespace).c_str(), kWorkerThread);
  if (!services) return;
  // The where part is shared by the three view queries; only the event text before it differs.
  const std::u16string tail = text(kTextWhere) + text(kTextTargetInstance) + text(kTextIsa) +
                              text(kTextComponentView) + text(kTextQuote);
  // Each row pairs an event kind and its text with the member that keeps the sink, so one loop
  // serves all three.
  const struct {
    EventKind kind;
    uint32_t eventText;
    CEventSink* CSarnowMA::*member;
  } views[] = {
      {kEventCompViewCreation, kTextCreationEvent, &CSarnowMA::viewCreation_},
      {kEventCompViewModification, kTextModificationEvent, &CSarnowMA::viewModification_},
      {kEventCompViewDeletion, kTextDeletionEvent, &CSarnowMA::viewDeletion_},
  };
  for (const auto& view : views) {
    {
      platform::CriticalSectionGuard lock(subscriptionsMu_);
      // The member is tested under the lock, but the lock is let go before subscribe and taken
      // again only to store a successful sink.
      if (this->*view.member != nullptr) continue;
    }
    auto* sink = new (std::nothrow) CEventSink(view.kind, 0, 0, viewObjects_.queue);
    if (sink == nullptr) continue;
    // No "within" clause: two blanks stand before "where".
    if (!subscribe(services.Get(), text(kTextSelectFrom) + text(view.eventText) + tail, sink)) {
      sink->Release();
      continue;
    }
    platform::CriticalSectionGuard lock(subscriptionsMu_);
    this->*view.member = sink;
  }
}

// Detaches every view sink and every extrinsic sink under the lock, clears the members and
// extrinsic_, then cancels and releases them. Sinks held in GroupInfo are not touched here.
void CSarnowMA::CancelSubscriptions() {
  std::vector<CEventSink*> sinks;
  {
    platform::CriticalSectionGuard lock(subscriptionsMu_);
    for (CEventSink** member : {&viewCreation_, &viewModification_, &viewDeletion_}) {
      if (*member != nullptr) sinks.push_back(std::exchange(*member, nullptr));
    }
    for (ExtrinsicSubscription& s : extrinsic_) {
      if (s.sink != nullptr) sinks.push_back(s.sink);
    }
    extrinsic_.clear();
  }
  // Outside the lock: a cancel waits for a running delivery.
  for (CEventSink* sink : sinks) {
    sink->Cancel();
    // Release comes after Cancel, so the sink's last reference does not go while it is still
    // subscribed.
    sink->Release();  // the creator's reference
  }
}

// The count includes entries whose query failed.
size_t CSarnowMA::ExtrinsicSubscriptions() {
  platform::CriticalSectionGuard lock(subscriptionsMu_);
  return extrinsic_.size();
}
