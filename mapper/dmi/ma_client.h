// CDmiMAClient: the mapper as a DMI 2.0 management application. It
// registers with the service provider (the "local" transport, else "dce"
// over "ncalrpc"), listens for component and group deletions, finds or
// installs the mapper's own component, keeps the hot-wire rows of that
// component (group 4 the inhibitor table, group 5 the current list),
// answers the other classes' questions about installed groups, and
// activates the mapped components of the mapping database: each is found
// in the service provider or installed from generated MIF text
// (mif_text.h), its groups are aligned with the installed ones, it moves
// to the service provider's id and the mapper registers as its
// instrumentation.
//
// Ownership: lists returned as new are the caller's (delete[] for id
// arrays, DmiFreeAttributeIds through the default descriptor for key ids).
// Every list a DMI call returns is freed before the operation returns.
//
// Thread-safety: registration, activation and the own component run on the
// worker thread, the hot-wire inhibit operations on the event thread, the
// schema questions on either; the indication callbacks arrive on the
// front end's threads and only hand requests to the worker. The activation
// flag is atomic; the mapping database changes only under the
// instrumentation callback lock, which activation takes around each change.
#ifndef MAPPER_DMI_MA_CLIENT_H_
#define MAPPER_DMI_MA_CLIENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

#include "mapper/core/core_links.h"
#include "mapper/core/thread_command.h"
#include "mapper/dmi/activation_retry.h"
#include "mapper/dmi/dmi_client_calls.h"
#include "mapper/dmi/served_record.h"
#include "platform/os/sync.h"

class CBrenthal;
class CDmiCIRegistrar;

// Texts of the own component's group classes and file.
inline constexpr char kHotwireInhibitorClass[] = "Quennel|Tessaly Hotwire Inhibitor Table|001";
inline constexpr char kHotwireListClass[] = "Quennel|Tessaly Current Hot-wire List|001";
// The own component's file, under the working directory.
inline constexpr char16_t kOwnComponentFile[] = u"/Mif/Tessaly.Mif";
// The record of the served components, under the working directory
// (served_record.h).
inline constexpr char kServedRecordFile[] = "/Tessaly.served";
// The group of the own component's file type 2 install, and the generated
// texts' file types.
inline constexpr uint32_t kFileTypeMifPath = 2;
inline constexpr uint32_t kFileTypeComponentMif = 3;
inline constexpr uint32_t kFileTypeGroupMif = 7;
// The own component's groups.
inline constexpr uint32_t kHotwireControlGroup = 3;
inline constexpr uint32_t kHotwireInhibitorGroup = 4;
inline constexpr uint32_t kHotwireListGroup = 5;
// The three component-ID class strings of the mapper's other components,
// beside text 47 (docs/mapper.md).
inline constexpr const char16_t* kMapperClassComponentIds[] = {
    u"Quennel|Tessaly Pryce Component Id 7D0B3C52-1E84-4F69-A2D7-5B98C6E013F4|001",
    u"Quennel|Tessaly Pryce Component Id 2A6E9F81-C35D-4B07-9E12-84D7F0B6A3C9|001",
    u"Quennel|Tessaly Pryce Component Id E4C17B29-06FA-4D83-B5E8-3F92A1C7D054|001",
};

// What the DMI side asks of the core's two threads (the core object in the
// program, fakes in tests).
class CDmiCoreRequests {
 public:
  enum class Result { kDone, kDropped, kTimedOut };
  virtual ~CDmiCoreRequests() = default;
  // Hands `command` for the component (and group) to the worker once it
  // is free, waiting as long as it takes; kDropped when the worker has
  // ended.
  virtual Result PostWorker(ThreadCommand command, uint32_t component, uint32_t group) = 0;
  // The worker's value read or property write for the value name `name`
  // (taken), waiting at most `ms`; on kTimedOut the worker keeps and frees
  // the request.
  virtual Result GetValue(ValueInfo* name, const DmiString* language, uint32_t ms,
                          VariantInfo** result) = 0;
  virtual Result SetValue(ValueInfo* name, const DmiAttributeData* value, uint32_t ms,
                          int32_t* status) = 0;
  // kCmdHwInhibit, kCmdHwEnable or kCmdSettle for the event thread;
  // returns once taken.
  virtual Result PostEvent(ThreadCommand command, uint32_t component) = 0;
  // The instrumentation's stop command.
  virtual void RequestStop() = 0;
};

// What the management-application client uses.
struct DmiMALinks {
  const DmiClientCalls* calls = nullptr;
  CCoreState* core = nullptr;  // logging level and the string table
  CDmiCoreRequests* requests = nullptr;
  // The program's directory, without a trailing "/".
  std::u16string workingDirectory;
  // The component texts of a DmiComponentView instance (a new record, the
  // caller's), or null.
  std::function<CompDefinition*(const CDmiStringValue& relativePath)> compDefinition;
  // A mapping DLL's definition of a group class, false when none knows it.
  std::function<bool(const CDmiStringValue& groupClass, std::u16string* text)> groupDefinition;
  // True only when WMI says the DmiComponentView instance no longer
  // exists (a failure to ask is not an answer).
  std::function<bool(const CDmiStringValue& relativePath)> viewGone;
};

class CDmiMAClient final : public CDmiMA {
 public:
  explicit CDmiMAClient(DmiMALinks links);
  ~CDmiMAClient() override;
  CDmiMAClient(const CDmiMAClient&) = delete;
  CDmiMAClient& operator=(const CDmiMAClient&) = delete;

  [[nodiscard]] const char* GetTypeName() const override { return "CDmiMA"; }
  // The objects made after this one; both must be set before Register.
  void Attach(CBrenthal* brenthal, CDmiCIRegistrar* registrar);
  // The process's instance, or null.
  [[nodiscard]] static CDmiMAClient* Instance() { return instance_.load(); }

  // Registration and the own component (ma_client.cc).
  bool Register() override;
  [[nodiscard]] bool IsRegistered() override { return registered_.load(); }
  uint32_t GetOwnComponentId() override;
  // The id found last, without asking the service provider (0: none).
  [[nodiscard]] uint32_t CachedOwnComponentId() const { return ownComponent_.load(); }
  uint32_t InstallOwnComponent();
  void DeleteOwnComponent() override;
  [[nodiscard]] uint32_t LastStatus() const { return lastStatus_; }
  [[nodiscard]] const std::u16string& WorkingDirectory() const { return links_.workingDirectory; }

  // Hot-wire bookkeeping (ma_hotwire.cc).
  uint32_t InhibitHotwire(uint32_t component) override;
  uint32_t RemoveHotwireInhibit(uint32_t component) override;
  bool AddToHotwireList(uint32_t component) override;
  bool RemoveFromHotwireList(uint32_t component) override;
  void ClearHotwireList() override;
  bool IsHotwireInhibited(uint32_t component);
  bool IsHotwired(uint32_t component);

  // Schema questions (ma_schema.cc). Id arrays end with 0 (delete[]).
  uint32_t* ListComponentIdsByClass(const CDmiStringValue& groupClass);
  uint32_t* ListGroupIdsByClass(uint32_t component, const CDmiStringValue& groupClass);
  uint32_t GetSpAttributeType(uint32_t component, uint32_t group, uint32_t attribute);
  DmiAttributeIds* GetSpKeyIds(uint32_t component, uint32_t group);
  uint32_t GetAttributeTypeByClass(const CDmiStringValue& groupClass, uint32_t aid) override;
  DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue& groupClass) override;
  bool IsKeyAttributeOfClass(const CDmiStringValue& groupClass, uint32_t aid) override;
  uint32_t GetAttributeAccessByClass(const CDmiStringValue& groupClass, uint32_t aid) override;

  // Activation (ma_activation.cc). A service provider that does not
  // answer (DMIERR_SP_INACTIVE: stopped or restarting) leaves the waiting
  // components in kMapped and asks the event thread for kCmdSettle (an
  // activation and reconciliation) after MapperTimings::activationRetryMs.
  uint32_t ActivateMappedComponents(uint32_t component) override;
  uint32_t FindSpComponent(uint32_t component, bool* inhibited);
  bool IsMapperClassComponent(uint32_t component);
  void AlignGroups(uint32_t component, uint32_t spComponent);
  // Reconciliation (ma_reconcile.cc), on the event thread after a whole
  // activation (it holds the callback lock then); asks for another
  // activation when the service provider is away or an activation runs
  // meanwhile. UninstallComponent from the event thread or the worker.
  void Reconcile() override;
  void UninstallComponent(uint32_t component) override;

  // Component install (ma_install.cc): the new service-provider id, or 0.
  uint32_t InstallComponent(uint32_t component);
  // Installs each group of `component` whose class `installed` lacks into
  // `spComponent`; a group whose install fails is left for AlignGroups.
  void InstallMissingGroups(uint32_t component, uint32_t spComponent,
                            const DmiClassNameList* installed);

  // The indication callbacks (ma_client.cc).
  static uint32_t OnComponentDeleted(DmiHandle handle, DmiNodeAddress* sender, DmiId component);
  static uint32_t OnGroupDeleted(DmiHandle handle, DmiNodeAddress* sender, DmiId component,
                                 DmiId group);
  static uint32_t OnSubscriptionNotice(DmiHandle handle, DmiNodeAddress* sender,
                                       DmiBoolean expired, DmiRowData* rowData);

  // Text `id` of the string table; logs a line.
  [[nodiscard]] std::u16string Text(uint32_t id) const;
  void Log(const std::u16string& line) const;

 private:
  bool tryRegister(const char* rpc, const char* transport);
  // The hot-wire row {own, group, class, key component[, name]}.
  uint32_t hotwireRow(bool add, uint32_t group, uint32_t component, const DmiString* name);
  // The component's name as the service provider lists it (a new string,
  // DmiFreeString), or null with the list status in *status.
  DmiString* listedName(uint32_t component, uint32_t* status);
  bool hotwireCell(uint32_t group, uint32_t component);
  // Removes `component` from the database with text 202.
  void dropComponent(uint32_t component);
  // FindSpComponent; *away when a list call found the service provider
  // away (neither inhibited nor found then).
  uint32_t findSpComponent(uint32_t component, bool* inhibited, bool* away);
  void deferActivation();
  // Uninstalls every component waiting for it; false when one is left.
  bool uninstallWaiting();
  // The name bytes the service provider lists for `component` (without
  // trailing zero bytes), with the list status in *status.
  std::string listedNameBytes(uint32_t component, uint32_t* status);
  // Whether `component`, which an earlier run served under `name` and no
  // view claims in this one, is still that component: *away when the
  // service provider did not answer.
  bool stillServedAs(uint32_t component, const std::string& name, bool* away);
  // Writes the record: the served components and those still to
  // uninstall.
  void saveRecord();
  // Reconciliation's phases (ma_reconcile.cc): the components sorted into
  // served ones, those whose view is gone, those without groups (kUnmapped)
  // and whether any waits for activation; letting go of the gone ones;
  // table 5 rebuilt from the served ones (false when a row could not be
  // added); an earlier run's components no view claims marked for
  // uninstall (true when the service provider did not answer), where the
  // service provider's components that views without groups name are
  // claimed; registrations of components not served dropped.
  struct ReconcileSort {
    std::set<uint32_t> served;
    std::vector<uint32_t> gone;
    std::vector<uint32_t> unmapped;
    bool waiting = false;
  };
  ReconcileSort sortComponents();
  void letGoOf(const std::vector<uint32_t>& gone);
  bool rebuildHotwireList(const std::set<uint32_t>& served);
  CServedRecord::Entries earlierRunsComponents();
  std::set<uint32_t> componentsOfUnmappedViews(const std::vector<uint32_t>& unmapped, bool* away);
  bool uninstallEarlierRuns(uint32_t own, const std::set<uint32_t>& served,
                            const std::vector<uint32_t>& unmapped);
  void dropStaleRegistrations(uint32_t own, const std::set<uint32_t>& served);
  // Each octet and display string attribute of the installed `component`
  // takes the size the service provider declares for it: a value read
  // from WMI is cut to it, as the attribute can hold no more.
  void learnValueSizes(uint32_t component);
  // Between two groups of an activation: the instrumentation calls
  // waiting for the callback lock have it first (when the event thread
  // holds it for the activation; else nothing).
  void handOverCallbackLock();
  // A group text through a mapping DLL, else generated.
  bool groupText(uint32_t component, uint32_t group, std::u16string* text);
  bool installGroup(uint32_t component, uint32_t group, uint32_t spComponent,
                    const CompDefinition& definition, const CDmiStringValue& identifier);

  DmiMALinks links_;
  CBrenthal* brenthal_ = nullptr;
  CDmiCIRegistrar* registrar_ = nullptr;
  std::atomic<uint32_t> ownComponent_{0};
  DmiHandle handle_ = 0;
  uint32_t lastStatus_ = 0;
  bool enabled_ = true;
  std::atomic<bool> registered_{false};
  DmiNodeAddress* node_ = nullptr;  // owned
  std::unique_ptr<CActivationRetry> retry_;
  // Reconciliation's memory, each id with the name bytes the service
  // provider listed for it: the ids table 5 listed when it was cleared
  // (checked against the record only),
  // those the record listed at the start, the components some view was
  // matched with in this run, and those to uninstall.
  platform::CriticalSection reconcileMu_;
  CServedRecord::Entries listed_ GUARDED_BY(reconcileMu_);
  CServedRecord::Entries recorded_ GUARDED_BY(reconcileMu_);
  CServedRecord::Entries matched_ GUARDED_BY(reconcileMu_);
  CServedRecord::Entries toUninstall_ GUARDED_BY(reconcileMu_);
  CServedRecord record_ GUARDED_BY(reconcileMu_);

  static std::atomic<CDmiMAClient*> instance_;
  static std::atomic<bool> activating_;
};

#endif  // MAPPER_DMI_MA_CLIENT_H_
