#include "clients/local/instrumentation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "clients/local/ci_access.h"
#include "clients/local/confirm_decoders.h"
#include "clients/local/listener.h"
#include "clients/local/management_internal.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/shm_protocol.h"
#include "platform/os/thread.h"

namespace lunmark {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRegisterCi = 0x400;
constexpr uint32_t kUnregisterCi = 0x401;
// 0x400: the component, the access and cancel tokens, the items.
constexpr uint32_t kOffCiComponent = 64;
constexpr uint32_t kOffCiAccessFn = 68;
constexpr uint32_t kOffCiCancelFn = 72;
constexpr uint32_t kOffCiItemCount = 76;
constexpr uint32_t kOffCiItems = 80;
constexpr uint32_t kCiItemSize = 8;
// 0x401: the registration handle.
constexpr uint32_t kOffCiUnregHandle = 64;
// The registration's confirm: one entry {DMI level text, description, handle}.
constexpr uint32_t kRegisterCiConfirm = 512;
constexpr uint32_t kConfirmHandleAt = 8;

// What a call gets when its callback is missing.
constexpr uint32_t kStatusNoGet = 269;
constexpr uint32_t kStatusNoSet = 262;
constexpr uint32_t kStatusNoAddRow = 539;
constexpr uint32_t kStatusNoDeleteRow = 540;
constexpr uint32_t kStatusBusy = shm::kStatusCiBusy;
// A call given up before its callback returned still gets an answer of
// these: the service layer keeps the component's call open until one
// comes, and takes nothing of it.
constexpr uint32_t kStatusCancelled = 0x10001;
constexpr uint32_t kStatusCiEnded = 0x10003;
// The service layer's answer to an unregistration of a handle it does not
// know (it dropped the registration).
constexpr uint32_t kStatusUnknownCi = 0x209;

struct CiRegistration {
  DmiHandle id = 0;
  DmiRegisterInfo info{};  // the callbacks; accessData is `items`
  std::vector<DmiAccessData> items;
  // Guarded by Instrumentation::lock_:
  uint32_t ciHandle = 0;  // the DMI 1.x registration
  uint64_t epoch = 0;     // the service layer it was made with (0: not yet)
  bool live = true;
  std::map<std::pair<DmiId, DmiId>, uint32_t> types;  // {group, attribute}: its type
  // The registration it was made again over, taken back once the calls
  // taken up to `retireAfter` (which came through it) were answered.
  uint32_t retiring = 0;
  uint64_t retiringEpoch = 0;
  uint64_t retireAfter = 0;

  // True when the registration serves `group` and `attribute` (0: every
  // attribute, as add and delete row ask) of its component.
  [[nodiscard]] bool Serves(DmiId group, DmiId attribute) const {
    return std::any_of(items.begin(), items.end(), [&](const DmiAccessData& i) {
      return i.groupId == 0 ||
             (i.groupId == group &&
              (i.attributeId == 0 || attribute == 0 || i.attributeId == attribute));
    });
  }
};
using RegistrationPtr = std::shared_ptr<CiRegistration>;

// A call taken by the receiver; its message is touched only by the one
// that sets `answered`.
struct CiCall {
  CiRequest request;
  std::vector<uint8_t> message;
  RegistrationPtr reg;
  uint64_t epoch = 0;  // the service layer that sent it
  uint64_t taken = 0;  // its number in the order the receiver took calls
  Clock::time_point deadline;
  bool answered = false;  // guarded by Instrumentation::lock_
  // Nonzero once the call was cancelled or its registration ended: what it
  // is answered with instead of the callback's result. Guarded by
  // Instrumentation::lock_.
  uint32_t endedWith = 0;
};
using CallPtr = std::shared_ptr<CiCall>;

// A callback's result.
struct Result {
  uint32_t status = 0;
  std::optional<WireValue> value;
};

class Instrumentation {
 public:
  static Instrumentation& Get() {
    // Never destroyed: its threads run until the process ends.
    static Instrumentation* instance = new Instrumentation;
    return *instance;
  }

  uint32_t Register(const DmiRegisterInfo& info, std::vector<DmiAccessData> items,
                    DmiHandle* handle, DmiString** specLevel);
  uint32_t Unregister(DmiHandle handle);
  uint32_t OnMessage(std::vector<uint8_t>&& m);
  void SetCallbackMs(uint32_t ms) { callbackMs_ = ms; }
  [[nodiscard]] uint64_t refused() const { return refused_; }
  [[nodiscard]] uint64_t lost() const { return lost_; }
  [[nodiscard]] uint64_t looks() const { return looks_; }
  [[nodiscard]] uint64_t remadeAt() const { return remadeAt_; }
  void AskRecheck() {
    askedRecheck_ = true;
    tick_.notify_one();
  }

 private:
  [[nodiscard]] bool StartThreads(Session* s);
  // Sends the 0x400 of `reg`: its status, the DMI 1.x handle and the
  // confirm in the outs.
  [[nodiscard]] uint32_t SendRegister(Session* s, const CiRegistration& reg, uint32_t* ciHandle,
                                      Reply* reply, uint32_t waitMs = 0);
  // Sends the 0x401 of `ciHandle`, made with service layer `epoch`: 0 when
  // that one is gone.
  [[nodiscard]] uint32_t SendUnregister(Session* s, uint32_t ciHandle, uint64_t epoch);
  uint32_t OnCancel(const std::vector<uint8_t>& m);
  void EndCallsOfLocked(const CiRegistration& reg, uint32_t status);
  void WorkerBody();
  void SupervisorBody();
  // Makes again, at a new service layer, the registrations made with an
  // old one.
  void Reconnect(Session* s);
  // After the process did not run for a while: the service layer may have
  // dropped the registrations (it does when a call could not be delivered
  // in time). Each is made again before the old one is taken back, so no
  // call falls to the database meanwhile, and the old one is taken back
  // only once the calls that came through it were answered, so none of
  // them is ended; its unregistration tells whether it was still there.
  // False while one could not be made (no confirm in the look's wait):
  // the next look tries again.
  [[nodiscard]] bool Recheck(Session* s);
  // Takes back the registrations made again over whose calls were all
  // answered.
  void Retire(Session* s);
  [[nodiscard]] Result Serve(const CiCall& call);
  [[nodiscard]] uint32_t TypeOf(CiRegistration& reg, DmiId group, DmiId attribute,
                                uint32_t* type);

  std::atomic<uint32_t> callbackMs_{kLunmarkCiCallbackMs};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> looks_{0};  // the supervisor's looks since it started
  std::atomic<uint64_t> remadeAt_{0};
  std::atomic<bool> askedRecheck_{false};  // a test asked for a look as after a stall  // the look that last made one at a new service layer

  // Held while a registration is sent or made again, so that they go out
  // in the order they were made; taken before lock_.
  std::mutex sendLock_;

  std::mutex lock_;
  std::condition_variable work_;  // a call queued
  std::condition_variable tick_;  // a deadline to watch
  std::vector<RegistrationPtr> regs_;  // in the order made; guarded by lock_
  std::set<DmiHandle> dropped_;        // refused after a restart; guarded by lock_
  DmiHandle nextId_ = 0;               // guarded by lock_
  std::list<CallPtr> calls_;           // taken, callback not returned; guarded by lock_
  std::deque<CallPtr> queue_;          // waiting for a worker; guarded by lock_
  uint32_t busyWorkers_ = 0;           // guarded by lock_
  uint64_t taken_ = 0;                 // calls taken; guarded by lock_

  std::mutex typeLock_;
  DmiHandle typeHandle_ = 0;  // the management registration of type lookups; under typeLock_

  std::mutex startLock_;
  bool started_ = false;  // guarded by startLock_
  std::vector<platform::Thread> threads_;
};

uint32_t onCiMessage(std::vector<uint8_t>&& m) {
  return Instrumentation::Get().OnMessage(std::move(m));
}

bool Instrumentation::StartThreads(Session* s) {
  std::lock_guard<std::mutex> g(startLock_);
  if (started_) return true;
  s->SetCiSink(&onCiMessage);
  for (uint32_t i = 0; i <= kLunmarkCiWorkers; ++i) {
    platform::Thread t;
    const bool ok = i < kLunmarkCiWorkers ? t.Start([this] { WorkerBody(); })
                                          : t.Start([this] { SupervisorBody(); });
    if (!ok) return false;  // the threads started serve; the next call starts the rest
    threads_.push_back(std::move(t));
  }
  started_ = true;
  return true;
}

uint32_t Instrumentation::SendRegister(Session* s, const CiRegistration& reg, uint32_t* ciHandle,
                                       Reply* reply, uint32_t waitMs) {
  *ciHandle = 0;
  const auto n = static_cast<uint32_t>(reg.items.size());
  CommandBlock b(kRegisterCi, 0, "");
  b.Reserve(kOffCiItems + kCiItemSize * n);
  b.Put(kOffCiComponent, reg.info.compId).Put(kOffCiAccessFn, reg.id).Put(kOffCiCancelFn, reg.id);
  b.Put(kOffCiItemCount, n);
  for (uint32_t i = 0; i < n; ++i) {
    b.Put(kOffCiItems + kCiItemSize * i, reg.items[i].groupId);
    b.Put(kOffCiItems + kCiItemSize * i + 4, reg.items[i].attributeId);
  }
  const uint32_t status = s->Send(b, kRegisterCiConfirm, reply, waitMs);
  if (status != 0) return status;
  *ciHandle = bytes::Get32(reply->confirm.data() + kConfirmHandleAt);
  return *ciHandle != 0 ? 0 : kStatusServiceGone;
}

uint32_t Instrumentation::SendUnregister(Session* s, uint32_t ciHandle, uint64_t epoch) {
  CommandBlock b(kUnregisterCi, 0, "");
  b.Put(kOffCiUnregHandle, ciHandle);
  b.For(epoch);
  Reply r;
  const uint32_t status = s->Send(b, 0, &r);
  return status == kStatusServiceGone ? 0 : status;
}

uint32_t Instrumentation::Register(const DmiRegisterInfo& info, std::vector<DmiAccessData> items,
                                   DmiHandle* handle, DmiString** specLevel) {
  Session* s = Session::Get();
  if (s == nullptr) return Session::NoSessionStatus();
  if (!StartThreads(s)) return kStatusNoMemory;
  DmiMemDsc* dsc = DmiGetMemDsc(0, nullptr);
  auto reg = std::make_shared<CiRegistration>();
  reg->info = info;
  reg->info.accessData = nullptr;
  reg->items = std::move(items);
  std::lock_guard<std::mutex> r(sendLock_);
  {
    std::lock_guard<std::mutex> g(lock_);
    do {
      ++nextId_;
    } while (nextId_ == 0 || dropped_.count(nextId_) != 0 ||
             std::any_of(regs_.begin(), regs_.end(),
                         [&](const RegistrationPtr& p) { return p->id == nextId_; }));
    reg->id = nextId_;
  }
  uint32_t ciHandle = 0;
  Reply reply;
  // Recorded before it is sent: a call may come as soon as it is made.
  {
    std::lock_guard<std::mutex> g(lock_);
    regs_.push_back(reg);
  }
  uint32_t status = SendRegister(s, *reg, &ciHandle, &reply);
  DmiString* level = nullptr;
  if (status == 0) {
    const ConfirmReader rd(reply.confirm.data(), reply.confirm.size());
    std::optional<uint32_t> at = rd.U32(0);
    std::optional<std::string> text = at ? rd.Counted(*at) : std::nullopt;
    level = NewText(text.value_or(""), false, dsc, &status);
    if (level == nullptr) {
      (void)SendUnregister(s, ciHandle, reply.generation);
      status = kStatusNoMemory;
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  if (status != 0) {
    regs_.erase(std::find(regs_.begin(), regs_.end(), reg));
    return status;
  }
  reg->ciHandle = ciHandle;
  reg->epoch = reply.generation;
  *handle = reg->id;
  *specLevel = level;
  return 0;
}

void Instrumentation::EndCallsOfLocked(const CiRegistration& reg, uint32_t status) {
  for (const CallPtr& c : calls_) {
    if (c->reg.get() == &reg && c->endedWith == 0) {
      c->endedWith = status;
      c->deadline = Clock::now();  // answered by the supervisor now
    }
  }
  tick_.notify_one();
}

uint32_t Instrumentation::Unregister(DmiHandle handle) {
  Session* s = Session::Get();
  if (s == nullptr) return kStatusIllegalHandle;
  std::lock_guard<std::mutex> r(sendLock_);
  RegistrationPtr reg;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(regs_.begin(), regs_.end(),
                           [&](const RegistrationPtr& p) { return p->id == handle; });
    if (it == regs_.end()) return dropped_.erase(handle) != 0 ? 0 : kStatusIllegalHandle;
    reg = *it;
    regs_.erase(it);
    reg->live = false;
    EndCallsOfLocked(*reg, kStatusCiEnded);
  }
  // One made again over is taken back with it.
  if (reg->retiring != 0 && reg->retiringEpoch == s->Epoch()) {
    (void)SendUnregister(s, reg->retiring, reg->retiringEpoch);
  }
  // One made with a service layer that ended is gone with it.
  if (reg->epoch != s->Epoch() || reg->ciHandle == 0) return 0;
  return SendUnregister(s, reg->ciHandle, reg->epoch);
}

uint32_t Instrumentation::OnCancel(const std::vector<uint8_t>& m) {
  if (m.size() < shm::kShmHeaderSize) return kStatusBusy;
  const uint32_t tag = bytes::Get32(m.data() + shm::kHdrOffTag);
  const uint32_t token = bytes::Get32(m.data() + shm::kHdrOff40);
  std::lock_guard<std::mutex> g(lock_);
  for (const CallPtr& c : calls_) {
    if (c->request.tag == tag && c->reg->id == token && c->endedWith == 0) {
      c->endedWith = kStatusCancelled;
      c->deadline = Clock::now();  // answered by the supervisor now
    }
  }
  tick_.notify_one();
  return 0;
}

uint32_t Instrumentation::OnMessage(std::vector<uint8_t>&& m) {
  if (m.size() < 4) {
    ++refused_;
    return kStatusBusy;
  }
  if (bytes::Get32(m.data() + shm::kHdrOffKind) == shm::SHMMSG_CI_CANCEL) return OnCancel(m);
  auto call = std::make_shared<CiCall>();
  if (!DecodeCiAccess(m.data(), m.size(), &call->request)) {
    ++refused_;
    return kStatusBusy;
  }
  const CiRequest& r = call->request;
  Session* s = Session::Get();
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(regs_.begin(), regs_.end(),
                         [&](const RegistrationPtr& p) { return p->id == r.token; });
  if (it == regs_.end() || !(*it)->live || (*it)->info.compId != r.component ||
      !(*it)->Serves(r.group, r.attribute)) {
    ++refused_;
    return kStatusBusy;
  }
  // One call per component at a time, as the service layer sends them.
  for (const CallPtr& c : calls_) {
    if (c->reg->info.compId == r.component) return kStatusBusy;
  }
  if (queue_.size() + busyWorkers_ >= kLunmarkCiWorkers) return kStatusTimedOut;
  call->reg = *it;
  call->epoch = s->Epoch();
  call->taken = ++taken_;
  call->deadline = Clock::now() + std::chrono::milliseconds(callbackMs_.load());
  call->message = std::move(m);
  calls_.push_back(call);
  queue_.push_back(std::move(call));
  work_.notify_one();
  tick_.notify_one();
  return 0;
}

uint32_t Instrumentation::TypeOf(CiRegistration& reg, DmiId group, DmiId attribute,
                                 uint32_t* type) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = reg.types.find({group, attribute});
    if (it != reg.types.end()) {
      *type = it->second;
      return 0;
    }
  }
  Call c;
  uint32_t status = 0;
  {
    std::lock_guard<std::mutex> g(typeLock_);
    if (typeHandle_ == 0) {
      Session* s = Session::Get();
      status = s == nullptr ? kStatusServiceGone : s->Register(&typeHandle_);
    }
    if (status == 0) status = Begin(typeHandle_, &c);
  }
  if (status != 0) return status;
  uint32_t access = 0;
  status = AttributeInfo(c, reg.info.compId, group, attribute, type, &access);
  if (status != 0) return status;
  std::lock_guard<std::mutex> g(lock_);
  reg.types[{group, attribute}] = *type;
  return 0;
}

// Frees what a record builder made, whatever it holds.
struct Freed {
  DmiString* language = nullptr;
  DmiAttributeValues* keys = nullptr;
  DmiAttributeValues* value = nullptr;
  DmiRowData* row = nullptr;
  DmiAttributeData* answer = nullptr;
  Freed() = default;
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  ~Freed() {
    if (language != nullptr) (void)DmiFreeString(language, nullptr);
    if (keys != nullptr) (void)DmiFreeAttributeValues(keys, nullptr);
    if (value != nullptr) (void)DmiFreeAttributeValues(value, nullptr);
    if (row != nullptr) (void)DmiFreeRowData(row, nullptr);
    if (answer != nullptr) (void)DmiFreeAttributeData(answer, nullptr);
  }
};

Result Instrumentation::Serve(const CiCall& call) {
  const CiRequest& r = call.request;
  const DmiRegisterInfo& f = call.reg->info;
  const bool wide = r.language && IsUnicodeLanguage(*r.language);
  Result out;
  Freed records;
  uint32_t st = 0;
  if (r.language) {
    records.language = NewText(*r.language, false, nullptr, &st);
    if (records.language == nullptr) return {kStatusNoMemory, std::nullopt};
  }
  if (!r.keys.empty()) {
    records.keys = NewAttributeValues(r.keys, wide, nullptr, &st);
    if (records.keys == nullptr) return {kStatusNoMemory, std::nullopt};
  }
  switch (r.code) {
    case kCiGet:
    case kCiGetRow:
    case kCiGetFirstRow:
    case kCiGetNextRow: {
      CiGetAttributeFn fn = r.code == kCiGet || r.code == kCiGetRow ? f.getAttribute
                                                                   : f.getNextAttribute;
      if (fn == nullptr) return {kStatusNoGet, std::nullopt};
      out.status = fn(r.component, r.group, r.attribute, records.language, records.keys,
                      &records.answer);
      if (out.status != 0) return out;
      WireValue v;
      // The value must be the attribute's, of the type the service layer
      // asked for.
      if (records.answer == nullptr || records.answer->id != r.attribute ||
          records.answer->data.type != r.type || !ToWire(records.answer->data, wide, &v)) {
        return {kCiStatusGetError, std::nullopt};
      }
      out.value = std::move(v);
      return out;
    }
    case kCiSet:
    case kCiReserve:
    case kCiRelease: {
      if (r.code != kCiSet) {
        CiReserveAttributeFn fn = r.code == kCiReserve ? f.reserveAttribute : f.releaseAttribute;
        if (fn == nullptr) return {0, std::nullopt};
        return {fn(r.component, r.group, r.attribute, records.language, records.keys),
                std::nullopt};
      }
      if (f.setAttribute == nullptr) return {kStatusNoSet, std::nullopt};
      uint32_t type = 0;
      st = TypeOf(*call.reg, r.group, r.attribute, &type);
      if (st != 0) return {st, std::nullopt};
      std::optional<WireValue> v =
          DecodeCiSetValue(call.message.data(), call.message.size(), r, type);
      if (!v) return {kStatusBusy, std::nullopt};
      records.value = NewAttributeValues({WireKey{r.attribute, std::move(*v)}}, wide, nullptr, &st);
      if (records.value == nullptr) return {kStatusNoMemory, std::nullopt};
      return {f.setAttribute(r.component, r.group, r.attribute, records.language, records.keys,
                             &records.value->list[0]),
              std::nullopt};
    }
    case kCiAddRow:
    case kCiDeleteRow: {
      CiRowFn fn = r.code == kCiAddRow ? f.addRow : f.deleteRow;
      if (fn == nullptr) return {r.code == kCiAddRow ? kStatusNoAddRow : kStatusNoDeleteRow,
                                 std::nullopt};
      records.row = DmiNewRowData(nullptr, &st);
      if (records.row == nullptr) return {kStatusNoMemory, std::nullopt};
      records.row->compId = r.component;
      records.row->groupId = r.group;
      records.row->keyList = records.keys;
      records.keys = nullptr;  // the row owns them now
      if (!r.values.empty()) {
        records.row->values = NewAttributeValues(r.values, wide, nullptr, &st);
        if (records.row->values == nullptr) return {kStatusNoMemory, std::nullopt};
      }
      return {fn(records.row), std::nullopt};
    }
    default:
      return {kStatusBusy, std::nullopt};
  }
}

void Instrumentation::WorkerBody() {
  Session* s = Session::Get();
  for (;;) {
    CallPtr c;
    {
      std::unique_lock<std::mutex> g(lock_);
      work_.wait(g, [&] { return !queue_.empty(); });
      c = std::move(queue_.front());
      queue_.pop_front();
      ++busyWorkers_;
    }
    Result result = Serve(*c);
    uint32_t length = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      --busyWorkers_;
      calls_.remove(c);
      // A call answered at its time-out, or made by a service layer that
      // ended, is answered no more; one given up gets its status only.
      if (!c->answered && c->epoch == s->Epoch()) {
        c->answered = true;
        uint32_t status = c->endedWith != 0 ? c->endedWith : result.status;
        if (c->endedWith == 0 && status == 0 && result.value) {
          status = PlaceCiValue(c->message, c->request, *result.value);
        }
        length = MakeCiResponse(c->message, c->request, status);
      }
    }
    if (length != 0) (void)s->SendCiResponse(c->message.data(), length, c->epoch);
  }
}

void Instrumentation::SupervisorBody() {
  Session* s = Session::Get();
  bool recheck = false;
  for (;;) {
    std::vector<std::pair<std::vector<uint8_t>, uint64_t>> late;
    bool stalled = false;
    {
      std::unique_lock<std::mutex> g(lock_);
      Clock::time_point wake = Clock::now() + std::chrono::milliseconds(kLunmarkReconnectMs);
      for (const CallPtr& c : calls_) {
        if (!c->answered && c->epoch == s->Epoch()) wake = std::min(wake, c->deadline);
      }
      (void)tick_.wait_until(g, wake);
      const Clock::time_point now = Clock::now();
      // The monotonic clock runs on while the process is stopped.
      stalled = now - wake > std::chrono::milliseconds(kLunmarkCiStallMs);
      for (const CallPtr& c : calls_) {
        if (c->answered || c->deadline > now || c->epoch != s->Epoch()) continue;
        // The worker stays with the callback; what it returns is dropped.
        c->answered = true;
        std::vector<uint8_t> m = c->message;
        const uint32_t length =
            MakeCiResponse(m, c->request, c->endedWith != 0 ? c->endedWith : kStatusTimedOut);
        m.resize(length);
        late.emplace_back(std::move(m), c->epoch);
      }
    }
    for (auto& [m, epoch] : late) {
      (void)s->SendCiResponse(m.data(), static_cast<uint32_t>(m.size()), epoch);
    }
    s->DropStrays();
    Reconnect(s);
    if (askedRecheck_.exchange(false)) stalled = true;
    if (stalled || recheck) recheck = !Recheck(s);
    Retire(s);
    ++looks_;
  }
}

bool Instrumentation::Recheck(Session* s) {
  std::lock_guard<std::mutex> r(sendLock_);
  std::vector<RegistrationPtr> made;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const RegistrationPtr& reg : regs_) {
      // One made again whose old one is not yet taken back is new enough.
      if (reg->live && reg->ciHandle != 0 && reg->epoch == s->Epoch() && reg->retiring == 0) {
        made.push_back(reg);
      }
    }
  }
  bool done = true;
  for (const RegistrationPtr& reg : made) {
    uint32_t ciHandle = 0;
    Reply reply;
    const uint32_t status = SendRegister(s, *reg, &ciHandle, &reply, kLunmarkLookWaitMs);
    if (status == kStatusTimedOut) done = false;
    // Refused (an override, while the old one stands) or not sent: the
    // old one is kept.
    if (status != 0) continue;
    bool spare = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!reg->live) {
        spare = true;  // unregistered meanwhile
      } else if (reg->epoch != reply.generation) {
        // Made with a new service layer: the old one went with the old.
        reg->ciHandle = ciHandle;
        reg->epoch = reply.generation;
      } else {
        reg->retiring = reg->ciHandle;
        reg->retiringEpoch = reg->epoch;
        reg->retireAfter = taken_;
        reg->ciHandle = ciHandle;
      }
    }
    if (spare) (void)SendUnregister(s, ciHandle, reply.generation);
  }
  return done;
}

void Instrumentation::Retire(Session* s) {
  std::lock_guard<std::mutex> r(sendLock_);
  std::vector<std::pair<uint32_t, uint64_t>> old;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const RegistrationPtr& reg : regs_) {
      if (reg->retiring == 0) continue;
      const bool serving = std::any_of(calls_.begin(), calls_.end(), [&](const CallPtr& c) {
        return c->reg == reg && c->taken <= reg->retireAfter && !c->answered;
      });
      if (serving) continue;
      old.emplace_back(reg->retiring, reg->retiringEpoch);
      reg->retiring = 0;
    }
  }
  for (const auto& [ciHandle, epoch] : old) {
    if (epoch == s->Epoch() && SendUnregister(s, ciHandle, epoch) == kStatusUnknownCi) ++lost_;
  }
}

void Instrumentation::Reconnect(Session* s) {
  std::lock_guard<std::mutex> r(sendLock_);
  std::vector<RegistrationPtr> stale;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const RegistrationPtr& reg : regs_) {
      if (reg->epoch != s->Epoch()) stale.push_back(reg);
    }
  }
  for (const RegistrationPtr& reg : stale) {
    uint32_t ciHandle = 0;
    Reply reply;
    const uint32_t status = SendRegister(s, *reg, &ciHandle, &reply, kLunmarkLookWaitMs);
    if (status == kStatusServiceGone || status == kStatusTimedOut) return;  // none runs yet
    std::lock_guard<std::mutex> g(lock_);
    if (status != 0) {
      // Refused by the new service layer (its component may be gone).
      auto it = std::find(regs_.begin(), regs_.end(), reg);
      if (it != regs_.end()) {
        regs_.erase(it);
        reg->live = false;
        dropped_.insert(reg->id);
      }
      continue;
    }
    reg->ciHandle = ciHandle;
    reg->epoch = reply.generation;
    remadeAt_ = looks_.load();
  }
}

}  // namespace

uint32_t RegisterCi(DmiRegisterInfo* info, DmiHandle* handle, DmiString** dmiSpecLevel) {
  if (handle != nullptr) *handle = 0;
  if (dmiSpecLevel != nullptr) *dmiSpecLevel = nullptr;
  if (info == nullptr || handle == nullptr || dmiSpecLevel == nullptr) return kStatusBadArgument;
  std::vector<DmiAccessData> items;
  const DmiAccessDataList* access = info->accessData;
  if (access != nullptr && access->size != 0) {
    if (access->list == nullptr) return kStatusBadArgument;
    // More items than a command block can carry.
    if (access->size > (shm::kShmMaxMessageLength - kOffCiItems) / kCiItemSize) {
      return kStatusNoMemory;
    }
    items.assign(access->list, access->list + access->size);
  } else {
    items.push_back(DmiAccessData{0, 0});  // the whole component
  }
  return Instrumentation::Get().Register(*info, std::move(items), handle, dmiSpecLevel);
}

uint32_t UnregisterCi(DmiHandle handle) { return Instrumentation::Get().Unregister(handle); }

void SetCiCallbackTimeoutForTest(uint32_t ms) { Instrumentation::Get().SetCallbackMs(ms); }

uint64_t RefusedCiCalls() { return Instrumentation::Get().refused(); }

uint64_t LostCiRegistrations() { return Instrumentation::Get().lost(); }

uint64_t CiSupervisorLooksForTest() { return Instrumentation::Get().looks(); }

uint64_t CiRemadeAtLookForTest() { return Instrumentation::Get().remadeAt(); }

void RecheckCiRegistrationsForTest() { Instrumentation::Get().AskRecheck(); }

uint32_t OnCiAccessForTest(std::vector<uint8_t>&& message) { return onCiMessage(std::move(message)); }

}  // namespace lunmark
