// CSarnowMA: the mapper's one object for everything that touches WMI.
//
// Each of the core's two threads (0 the worker, 1 the event thread) has
// its own set of connections: to the mapping namespace, to "root\cimv2"
// and to one further namespace, the last other one asked for. Operations
// without a thread index use the worker's set from either thread.
//
// Values: GetValue reads one mapped attribute's WMI property, through a
// cache of the 7 instances fetched last (so that the attributes of one row
// cost one GetObject); SetProperty writes one and empties the cache first.
//
// Ownership: the object owns its connections (released by TermEnvironment
// of each thread), the locator (TermEnvironment(0)) and the cache. Results
// documented as new belong to the caller: COM pointers with one reference,
// string values and records to delete (VariantInfo and CompDefinition
// through CToolBox).
//
// Thread-safety: the connection sets and the cache carry their own locks,
// so the operations may run on any thread; a services pointer handed out
// holds its own reference and stays valid while the caller uses it, also
// when the thread's further namespace changes meanwhile. Discovery and the
// subscriptions run on the worker, the event handlers on the event thread
// while it holds the instrumentation callback lock (docs/mapper.md).
#ifndef MAPPER_WMI_SARNOW_MA_H_
#define MAPPER_WMI_SARNOW_MA_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/thread_annotations.h"
#include "mapper/core/core_links.h"
#include "mapper/core/map_object.h"
#include "mapper/core/mapping_records.h"
#include "mapper/core/string_list.h"
#include "mapper/wmi/assoc_enum_cache.h"
#include "mapper/wmi/event_queue.h"
#include "platform/com/com_ptr.h"
#include "platform/os/sync.h"
#include "platform/os/system_time.h"
#include "platform/wmi/wbem_interfaces.h"

class CToolBox;
class CViewInfo;
class CAssociationPath;
class CEventList;
class CEventSink;

// What the WMI access object uses; every pointer outlives it. `dmi` may be
// null (then no attribute counts as a key attribute), `dmiCI` and
// `brenthal` too (then no group is dropped); the mapping database is made
// after this object and joins through SetDatabase.
struct WmiAccessLinks {
  CCoreState* core = nullptr;
  CToolBox* toolbox = nullptr;
  CToolBoxTranslation* translation = nullptr;
  CDmiMA* dmi = nullptr;
  CDmiCI* dmiCI = nullptr;
  Brenthal* brenthal = nullptr;
};

// What discovery and the subscriptions use, made after the access object
// and joined through SetViewObjects; any may be null (then discovery adds
// no group and the sinks queue nothing).
struct WmiViewObjects {
  CViewInfo* views = nullptr;
  CAssociationPath* paths = nullptr;
  CEventList* events = nullptr;
  CEventQueue* queue = nullptr;
};

// The connection sets.
inline constexpr uint32_t kWorkerThread = 0;
inline constexpr uint32_t kEventThread = 1;
// How often a connection to a namespace is tried.
inline constexpr uint32_t kConnectTries = 10;
// Slots of the object cache.
inline constexpr uint32_t kObjectCacheSlots = 7;
// The class name (compared without case) that stands for no WMI object.
inline constexpr char16_t kPlaceholderClass[] = u"TESSALY";

// DMI statuses of SetProperty.
inline constexpr uint32_t kSetDone = 0;
inline constexpr uint32_t kSetNotFound = 0x100;
inline constexpr uint32_t kSetFailed = 0x106;

class CSarnowMA final : public CMapObject {
 public:
  explicit CSarnowMA(WmiAccessLinks links);
  ~CSarnowMA();

  [[nodiscard]] const char* GetTypeName() const override { return "CSarnowMA"; }

  // Environment and connections.
  // COM and the thread's connections; the connected flag (shared by both
  // threads: it becomes true once a mapping connection succeeded).
  bool InitEnvironment(uint32_t thread);
  void TermEnvironment(uint32_t thread);
  // The thread's services for `ns` (null: "root\cimv2"), or null.
  platform::ComPtr<platform::IWbemServices> GetThisHmmServices(const char16_t* ns, uint32_t thread);
  // A new connection (tried kConnectTries times, MapperTimings::
  // connectRetryMs apart, shortened by the core's stop event), or null.
  platform::IWbemServices* GetHmmServices(const char16_t* ns);
  platform::HRESULT GetAuthImp(platform::IUnknown* proxy, uint32_t* level, uint32_t* impersonation);
  platform::HRESULT SetInterfaceSecurity(platform::IUnknown* proxy, uint32_t level,
                                         uint32_t impersonation);

  // Instances. With `ns` and `className` GetFirstInstance makes *enumerator
  // (flags WBEM_FLAG_SHALLOW or 0 for deep); with both null it takes the
  // first object of the caller's *enumerator. With releaseAtEnd the
  // enumerator is released (and set null) when it has no more objects.
  platform::IWbemClassObject* GetFirstInstance(platform::IEnumWbemClassObject** enumerator,
                                               int32_t flags, const char16_t* ns,
                                               const char16_t* className, bool releaseAtEnd);
  platform::IWbemClassObject* GetNextInstance(platform::IEnumWbemClassObject** enumerator,
                                              bool releaseAtEnd);
  CDmiStringValue* GetObjectClassName(platform::IWbemClassObject* object);
  CDmiStringValue* GetRelativePath(platform::IWbemClassObject* instance);
  bool GetDerivation(platform::IWbemClassObject* object, platform::VARIANT* out);

  // Qualifiers and localisation.
  CDmiStringValue* GetNameSpace(platform::IWbemQualifierSet* qualifiers);
  CDmiStringValue* GetMappingString(platform::IWbemQualifierSet* qualifiers);
  CDmiStringValue* GetLocale(const char16_t* ns, const char16_t* className);
  bool IsKeyProperty(const char16_t* ns, const char16_t* className, const char16_t* property);
  CDmiStringValue* GetLexicon(const char16_t* ns, const char16_t* className,
                              const char16_t* property);
  // Translates a display-string value into `language` in place through a
  // Lexicon instance (either direction); the last WMI result.
  platform::HRESULT LocalizeValue(VariantInfo* value, AttributeInfo* attribute,
                                  const CDmiStringValue& groupClass, const DmiString* language);

  // Mapped values.
  // A new VariantInfo (the caller frees it through CToolBox), or null for
  // a placeholder or dummy name or a value without a default.
  VariantInfo* GetValue(ValueInfo* name, const DmiString* language);
  // kSetDone, kSetNotFound or kSetFailed.
  uint32_t SetProperty(ValueInfo* name, const DmiAttributeData* value);
  // The object cached under exactly `path` (a new reference), or null.
  platform::IWbemClassObject* CacheSearch(const CDmiStringValue& path);
  // Caches `object` (its own reference) in the slot after the last one.
  void CacheInsert(platform::IWbemClassObject* object, const CDmiStringValue& path);
  void EmptyObjectCache();

  // Queries.
  // "Associators of {path} where ResultClass=class" (the caller owns the
  // result), or null.
  platform::IEnumWbemClassObject* AssociatorQuery(platform::IWbemClassObject* instance,
                                                  const char16_t* resultClass, const char16_t* ns);
  // The texts of a DmiComponentView instance, or null.
  CompDefinition* FillInCompDefinition(const CDmiStringValue& relativePath);
  // True only when the mapping namespace answers that the instance at
  // `relativePath` does not exist, asked through the services of `thread`
  // (kWorkerThread or kEventThread, the caller's).
  bool ComponentViewGone(const CDmiStringValue& relativePath, uint32_t thread);

  // Associations.
  // The relative paths (a new path list) of the objects of `resultClass`
  // joined to `start` by an instance of a class of `associations` (the
  // association itself when it is of that class, else its other end), in
  // the order of the association classes and of their instances. Each
  // association class is enumerated once until the next clear of the
  // cache (ClearAssociationEnumerators). Null without start or
  // associations, for the placeholder class or once the core stops.
  CStringList* EnumerateAssociators(platform::IWbemClassObject* start, const char16_t* resultClass,
                                    const char16_t* ns, CStringList* associations);
  // The object at the first or next path of `list` (its own cursor), a
  // new reference; null at the end or when it cannot be had.
  platform::IWbemClassObject* GetFirstAssociatedObject(CStringList* list, const char16_t* ns);
  platform::IWbemClassObject* GetNextAssociatedObject(CStringList* list, const char16_t* ns);
  // True when the view's "AssociatedViews" names a view `names` lacks
  // (without case); false when it has none or it is neither text nor texts.
  bool DependingOnMissingGroups(platform::IWbemClassObject* view, CKeyedList* names);
  // Removes the component's groups whose views now depend on missing ones
  // (the database may call back for further dependants); when it removed
  // any, the component is kMapped and activated again.
  void DropGroupsWithMissingDependencies(uint32_t component, CStringList* names);
  // True once the core stops (a stop request, the terminate flag or the
  // stop event): long walks end at their next step.
  [[nodiscard]] bool Stopping() const { return stopping(true); }
  void SetDatabase(Brenthal* brenthal) { links_.brenthal = brenthal; }
  void SetViewObjects(WmiViewObjects objects) { viewObjects_ = objects; }
  [[nodiscard]] size_t CachedAssociationClasses() const { return assocCache_.Count(); }

  // Discovery (discovery.cc), subscriptions (subscriptions.cc) and event
  // handlers (instance_events.cc, view_events.cc): the worker's and the
  // event thread's calls, as docs/mapper.md tells.
  // Every component view of the mapping namespace, under the
  // instrumentation callback lock, which it gives up between instances;
  // the attributes are sorted at the end. Ends early at the stop.
  void DiscoverAll();
  // The same for the views that no discovery of this run has met: one
  // made after DiscoverAll listed the views and before the subscriptions
  // existed raised no creation event. Runs on the worker for the event
  // thread's sweep, which holds the callback lock (it is neither taken nor
  // given up here). Returns how many were discovered.
  uint32_t DiscoverNewViews();
  // The event thread's sweep, once the subscriptions exist: the worker
  // discovers the views no discovery met (kCmdDiscoverNewViews); how many
  // it found (they wait for activation, as a created view does).
  uint32_t SweepForNewViews();
  void Discovery(platform::IWbemClassObject* componentView);
  // Discovery of a view whose creation was announced, unless the database
  // holds a component of that view already (DiscoverNewViews found it
  // before its event was handled); false then. On the event thread, which
  // holds the callback lock for its handler: each group is added by a
  // worker request of its own, and the lock is handed over between two
  // groups (the component, kNew, is no instrumentation's yet). The
  // caller has the worker let the association enumerators go
  // (kCmdEndViewDiscovery).
  bool DiscoverCreatedView(platform::IWbemClassObject* componentView);
  void AddClassToDatabase(platform::IWbemClassObject* groupView, uint32_t component);
  void RegisterForEvents(uint32_t groupsOnly);
  void ClearAssociationEnumerators();
  void OnInstanceCreation(QueuedEvent* event);
  void OnInstanceDeletion(QueuedEvent* event);
  void OnInstanceModification(QueuedEvent* event);
  void OnComponentViewCreation(QueuedEvent* event);
  void OnComponentViewDeletion(QueuedEvent* event);
  void OnComponentViewModification(QueuedEvent* event);
  // The extrinsic subscriptions made so far (for tests and the test host).
  [[nodiscard]] size_t ExtrinsicSubscriptions();

 private:
  struct ThreadServices {
    platform::CriticalSection mu;
    platform::ComPtr<platform::IWbemServices> mapping GUARDED_BY(mu);
    platform::ComPtr<platform::IWbemServices> cimv2 GUARDED_BY(mu);
    platform::ComPtr<platform::IWbemServices> further GUARDED_BY(mu);
    std::u16string furtherName GUARDED_BY(mu);
  };
  struct CacheSlot {
    platform::ComPtr<platform::IWbemClassObject> object;
    CDmiStringValue path;
    bool valid = false;
  };

  // Ends the subscriptions of the mapper's views and extrinsic events and
  // releases the creator's reference of each sink.
  void CancelSubscriptions();
  // One subscription of `sink` to `query` on `services`; true when WMI
  // accepted it (the sink then holds the services).
  bool subscribe(platform::IWbemServices* services, const std::u16string& query, CEventSink* sink);
  // The group's subscriptions of one intrinsic kind; the sink made, or
  // null when none was.
  CEventSink* subscribeGroup(EventKind kind, uint32_t component, uint32_t group, GroupInfo* info,
                             platform::IWbemServices* services, const CDmiStringValue& ns);
  void subscribeExtrinsic(uint32_t component, uint32_t group, GroupInfo* info,
                          platform::IWbemServices* services, const CDmiStringValue& ns);
  // The event's "TargetInstance" (a new reference), or null.
  platform::IWbemClassObject* targetInstance(QueuedEvent* event);
  // Ends a handler: the event object released and cleared.
  static void releaseEvent(QueuedEvent* event);
  // Hands a request to the worker through the core.
  bool requestWorker(uint32_t command, uint32_t component, uint32_t group,
                     platform::IWbemClassObject* object);
  // Discovery of one view on `thread` (kWorkerThread, kEventThread), each
  // group added by `addGroup`.
  using GroupAdder = std::function<void(platform::IWbemClassObject* groupView, uint32_t component)>;
  void discover(platform::IWbemClassObject* componentView, uint32_t thread, const GroupAdder& addGroup);
  // Whether an object at a path of class `classPath` (through `services`
  // of namespace `ns`) may be of `resultClass`, found once between two
  // clears of the association cache (EnumerateAssociators).
  bool mayBeOf(platform::IWbemServices* services, std::u16string_view ns, const std::u16string& classPath,
               std::u16string_view resultClass);
  // Discovery: the rows after `before` that lack a cell become provisional.
  void reKeyNewIncompleteRows(uint32_t component, uint32_t group, uint32_t before);
  // The instance handlers' parts.
  void completeAssociation(QueuedEvent* event, platform::IWbemClassObject* target, GroupInfo* info);
  // Discovery of all views holds the instrumentation callback lock but
  // gives it up between two instances: false when the core stops meanwhile
  // (the lock is then not held, lockHeld_ says so).
  bool yieldCallbackLock();
  // False once a discovery that holds the lock lost it at the stop: it
  // then changes the mapping database no more.
  [[nodiscard]] bool mayWriteDatabase() const;
  // DiscoverAll, or DiscoverNewViews when onlyNew; the number discovered.
  uint32_t discoverViews(bool onlyNew);
  // The components of the database made from the view at `path`.
  std::vector<uint32_t> componentsOfView(const CDmiStringValue& path);
  // The core stops: a stop request, the terminate flag, or (eventToo)
  // the stop event.
  [[nodiscard]] bool stopping(bool eventToo) const;
  platform::IWbemClassObject* associatedObject(CStringList* list, const char16_t* ns, bool first);
  // Text `id` of the string table (empty when it cannot be had).
  std::u16string text(uint32_t id) const;
  void log(const std::u16string& line) const;
  [[nodiscard]] bool tracing(uint32_t bits) const;
  std::u16string elapsed(const platform::SYSTEMTIME& start) const;

  WmiAccessLinks links_;
  // The provisional rows (component, group, row) that were regular until
  // a key read as null: regular again once their keys read again
  // (event thread only).
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> keyLost_;
  // The relative paths of every view discovered in this run (by the
  // worker, or by the event thread while the worker serves it), and how
  // many views the last sweep discovered.
  std::set<std::u16string> seenViews_;
  std::atomic<uint32_t> newViewsFound_{0};
  // DiscoverAll holds the callback lock (worker thread only).
  bool discoveryLocks_ = false;
  bool lockHeld_ = false;
  std::array<ThreadServices, 2> threads_;
  platform::CriticalSection locatorMu_;
  platform::ComPtr<platform::IWbemLocator> locator_ GUARDED_BY(locatorMu_);
  std::atomic<bool> connected_{false};

  platform::CriticalSection cacheMu_;
  std::array<CacheSlot, kObjectCacheSlots> cache_ GUARDED_BY(cacheMu_);
  uint32_t cacheInsert_ GUARDED_BY(cacheMu_) = kObjectCacheSlots - 1;
  uint32_t cacheStart_ GUARDED_BY(cacheMu_) = 0;

  // The worker's (and, through requests, the event thread's).
  CAssocEnumCache assocCache_;

  WmiViewObjects viewObjects_;
  // The subscriptions of the mapper as a whole, made and ended on the
  // worker (the creator's reference of each sink, or null).
  struct ExtrinsicSubscription {
    std::u16string ns;
    CEventSink* sink = nullptr;
  };
  platform::CriticalSection subscriptionsMu_;
  CEventSink* viewCreation_ GUARDED_BY(subscriptionsMu_) = nullptr;
  CEventSink* viewDeletion_ GUARDED_BY(subscriptionsMu_) = nullptr;
  CEventSink* viewModification_ GUARDED_BY(subscriptionsMu_) = nullptr;
  std::vector<ExtrinsicSubscription> extrinsic_ GUARDED_BY(subscriptionsMu_);
};

#endif  // MAPPER_WMI_SARNOW_MA_H_
