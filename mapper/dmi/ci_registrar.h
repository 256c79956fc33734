// CDmiCIRegistrar: the mapper as DMI 2.0 component instrumentation. It
// registers the mapper for its own component (a fixed list of attributes)
// and for every activated mapped component (whole groups), keeps a table
// of those registrations, and provides the seven callbacks the service
// provider calls (ci_callbacks.cc): gets, get-nexts and sets of mapped
// values are answered from the mapping database and, for values that live
// in WMI, by a request to the worker bounded by kCiWorkerWaitMs.
//
// The callback lock admits one callback on mapped data at a time and keeps
// callbacks apart from the event thread's work; the worker takes it around
// every change of the mapping database it makes outside a request whose
// issuer holds it. Own-component answers and the hot-wire requests take no
// lock.
//
// The stop command (a set of own group 1 attribute 4) stops the mapper
// when the written text equals, exactly, the REG_SZ kStopKeyValue under
// kStopKeyPath (HKEY_LOCAL_MACHINE), read at construction; kDefaultStopKey
// when the value is missing.
//
// Thread-safety: registrations run on the worker and event threads (the
// worker appends while activating, the event thread removes when a user
// inhibits a component), so the table has a lock of its own; the
// callbacks run on any thread of the front end.
#ifndef MAPPER_DMI_CI_REGISTRAR_H_
#define MAPPER_DMI_CI_REGISTRAR_H_

#include <atomic>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "mapper/core/core_links.h"
#include "mapper/dmi/dmi_client_calls.h"
#include "mapper/dmi/ma_client.h"
#include "platform/os/sync.h"

class CBrenthal;
class CToolBox;

// How long a callback waits for the lock, and for the worker's answer
// (below the service layer's 20000 ms and the local transport's 30 s).
inline constexpr uint32_t kCiLockWaitMs = 3000;
inline constexpr uint32_t kCiWorkerWaitMs = 15000;
// The registration table's first capacity and growth.
inline constexpr uint32_t kCiTableStep = 100;
// The stop command's setting.
inline constexpr char kStopKeyPath[] = "SYSTEM\\CurrentControlSet\\Services\\Tessaly\\Parameters";
inline constexpr char kStopKeyValue[] = "StopKey";
inline constexpr char kDefaultStopKey[] = "{9F3B6C21-5D8E-4A07-B1C4-62E0D7A9F358}";
// What the own component answers.
inline constexpr char kOwnVersionText[] = "1.1.16.108";
inline constexpr char kOwnStopCommandText[] = "1";
inline constexpr int32_t kOwnIntegerValue = 7;

// DMI statuses the callbacks answer.
inline constexpr uint32_t kDmiAttributeNotFound = 0x100;
inline constexpr uint32_t kDmiIllegalToSet = 0x106;
inline constexpr uint32_t kDmiRowNotFound = 0x10A;
inline constexpr uint32_t kDmiAttributeNotSupported = 0x10D;
inline constexpr uint32_t kDmiValueUnknown = 0x10F;
inline constexpr uint32_t kDmiUnableToAddRow = 0x21B;
inline constexpr uint32_t kDmiSpTooBusy = 0x6081;

struct CiRegistrationEntry {
  uint32_t component = 0;
  uint32_t group = 0;  // a whole component: its last group
  std::vector<uint32_t> attributes;  // 0: the whole group
  DmiHandle handle = 0;
};

struct DmiCILinks {
  const DmiClientCalls* calls = nullptr;
  CCoreState* core = nullptr;
  CDmiCoreRequests* requests = nullptr;
  CToolBox* toolbox = nullptr;
  CToolBoxTranslation* translation = nullptr;
  // Timings; tests shorten them.
  uint32_t lockWaitMs = kCiLockWaitMs;
  uint32_t workerWaitMs = kCiWorkerWaitMs;
};

class CDmiCIRegistrar final : public CDmiCI {
 public:
  explicit CDmiCIRegistrar(DmiCILinks links);
  ~CDmiCIRegistrar() override;
  CDmiCIRegistrar(const CDmiCIRegistrar&) = delete;
  CDmiCIRegistrar& operator=(const CDmiCIRegistrar&) = delete;

  [[nodiscard]] const char* GetTypeName() const override { return "CDmiCI"; }
  void Attach(CBrenthal* brenthal, CDmiMAClient* ma);
  [[nodiscard]] static CDmiCIRegistrar* Instance() { return instance_.load(); }

  // Registrations.
  void RegisterOwnComponent() override;
  // `ids` ends with 0; an empty list stands for 0 (the whole group). The
  // handle, or 0.
  DmiHandle RegisterGroupAttributes(uint32_t component, uint32_t group, const uint32_t* ids);
  bool RegisterComponent(uint32_t component) override;
  bool UnregisterByHandle(uint32_t handle) override;
  bool RemoveRegistration(uint32_t index);
  uint32_t UnregisterAll();
  [[nodiscard]] uint32_t LastStatus() const { return lastStatus_.load(); }
  [[nodiscard]] uint32_t Capacity();
  // A copy of the table.
  [[nodiscard]] std::vector<CiRegistrationEntry> Entries();
  [[nodiscard]] DmiHandle OwnHandle() const { return ownHandle_; }
  [[nodiscard]] const std::string& StopKey() const { return stopKey_; }

  bool TakeCallbackLock(uint32_t ms) override;
  void ReleaseCallbackLock() override;
  [[nodiscard]] bool HoldsCallbackLock() const override;
  void HandOverCallbackLock() override;

  // The seven callbacks (ci_callbacks.cc).
  static uint32_t CiGetAttribute(DmiId component, DmiId group, DmiId attribute,
                                 DmiString* language, DmiAttributeValues* keys,
                                 DmiAttributeData** data);
  static uint32_t CiGetNextAttribute(DmiId component, DmiId group, DmiId attribute,
                                     DmiString* language, DmiAttributeValues* keys,
                                     DmiAttributeData** data);
  static uint32_t CiReserveAttribute(DmiId component, DmiId group, DmiId attribute,
                                     DmiString* language, DmiAttributeValues* keys);
  static uint32_t CiReleaseAttribute(DmiId component, DmiId group, DmiId attribute,
                                     DmiString* language, DmiAttributeValues* keys);
  static uint32_t CiSetAttribute(DmiId component, DmiId group, DmiId attribute,
                                 DmiString* language, DmiAttributeValues* keys,
                                 DmiAttributeData* data);
  static uint32_t CiAddRow(DmiRowData* row);
  static uint32_t CiDeleteRow(DmiRowData* row);

 private:
  enum class Mode { kGet, kGetNext };
  DmiHandle registerAccess(uint32_t component, std::vector<DmiAccessData> access);
  void append(CiRegistrationEntry entry);
  bool removeLocked(uint32_t index) EXCLUSIVE_LOCKS_REQUIRED(tableMu_);
  uint32_t ownComponentId() const;
  uint32_t ownGet(uint32_t group, uint32_t attribute, DmiAttributeData** data) const;
  uint32_t ownSet(uint32_t group, uint32_t attribute, const DmiAttributeData* data);
  uint32_t getValue(uint32_t component, uint32_t group, uint32_t attribute,
                    const DmiString* language, DmiAttributeValues* keys, Mode mode,
                    DmiAttributeData** data);
  uint32_t setValue(uint32_t component, uint32_t group, uint32_t attribute,
                    DmiAttributeValues* keys, const DmiAttributeData* data);
  uint32_t deleteRow(const DmiRowData* row);

  DmiCILinks links_;
  CBrenthal* brenthal_ = nullptr;
  CDmiMAClient* ma_ = nullptr;
  DmiHandle ownHandle_ = 0;
  platform::CriticalSection tableMu_;
  std::vector<CiRegistrationEntry> table_ GUARDED_BY(tableMu_);
  uint32_t capacity_ GUARDED_BY(tableMu_) = 0;
  std::atomic<uint32_t> lastStatus_{0};
  bool tableOk_ = false;
  std::string stopKey_;
  platform::Event lock_{false, true};
  std::atomic<std::thread::id> lockHolder_{};
  // Threads waiting for the lock, and how often it was taken: a hand-over
  // gives the lock up until a waiter has taken it (the lock's event does
  // not queue its waiters, so the holder would take it straight back).
  std::atomic<uint32_t> lockWaiters_{0};
  std::atomic<uint64_t> lockTakes_{0};

  static std::atomic<CDmiCIRegistrar*> instance_;
};

#endif  // MAPPER_DMI_CI_REGISTRAR_H_
