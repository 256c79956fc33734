// The DMI 1.x client core: naming, receiver, pending calls, fail-over.
#include "clients/dmi1/client_core.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "base/bytes.h"
#include "common/delimiters.h"
#include "common/file_util.h"
#include "platform/ipc/named_sync.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/process_id.h"
#include "platform/os/registry.h"

namespace dmi1client {
namespace {

// Naming gives up after this many failures other than "exists".
constexpr int kMaxNameFailures = 1000;
constexpr size_t kMaxMarkerPath = 254;
constexpr const char kDefaultDmiPath[] = "/opt/dmi/win32";
constexpr const char kEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char kDmiPathValue[] = "WIN32DMIPATH";

std::vector<uint8_t> header(uint32_t kind, uint32_t length, uint32_t tag) {
  std::vector<uint8_t> m(length, 0);
  bytes::Put32(m.data() + shm::kHdrOffKind, kind);
  bytes::Put32(m.data() + shm::kHdrOffLength, length);
  bytes::Put32(m.data() + shm::kHdrOffTag, tag);
  return m;
}

}  // namespace

std::string DmiPath() {
  std::optional<std::string> p =
      platform::RegGetString(platform::kRegLocalMachine, kEnvironmentKey, kDmiPathValue);
  if (!p) p = platform::GetEnv(kDmiPathValue);
  if (!p) return kDefaultDmiPath;
  std::vector<char> buf(p->begin(), p->end());
  buf.push_back(0);
  StrTrimTrailingSeparators(buf.data());
  return buf.data();
}

bool ClientCore::Start(std::string dmiPath, Sink sink) {
  dmiPath_ = std::move(dmiPath);
  sink_ = std::move(sink);
  if (!Name()) return false;
  return receiver_.Start([this] { ReceiverBody(); });
}

bool ClientCore::Stop(uint32_t ms) {
  transport_.SignalTermination();
  transport_.Stop();
  return receiver_.Join(ms);
}

// Picks the uniquifier: the marker file "bin/<name>" is made exclusively,
// and the client's objects are made new.
bool ClientCore::Name() {
  // The service layer's naming mutex; with none (no service layer now) the
  // exclusive marker file alone keeps two names apart.
  platform::NamedMutex nameMutex;
  if (ShmOpenNameMutex(&nameMutex)) {
    const uint32_t w = nameMutex.Wait(shm::kClientWaitMs);
    if (w != platform::kWaitObject0 && w != platform::kWaitAbandoned) return false;
  }
  const std::string bin = dmiPath_ + "/bin";
  (void)DirCreate(bin.c_str());
  const uint32_t pid = platform::CurrentProcessId();
  uint32_t uniquifier = static_cast<uint32_t>(std::time(nullptr));
  bool ok = false;
  for (int failures = 0; failures <= kMaxNameFailures; ++uniquifier) {
    const std::string path = bin + "/" + shm::ShmClientName(pid, uniquifier);
    if (path.size() > kMaxMarkerPath) break;
    platform::UniqueFile marker(platform::FileOpen(path, platform::FileAccess::kWrite,
                                                   platform::FileDisposition::kCreateNew,
                                                   kFileModeWritable));
    if (!marker.valid()) {
      if (platform::LastError() != platform::kErrorFileExists) ++failures;
      continue;
    }
    if (transport_.Create(pid, uniquifier)) {
      ok = true;
      break;
    }
    ::unlink(path.c_str());
    ++failures;
  }
  if (nameMutex.HeldByCaller()) (void)nameMutex.Release();
  return ok;
}

uint32_t ClientCore::NewTagLocked() {
  do {
    ++nextTag_;
  } while (nextTag_ == 0 || commands_.count(nextTag_) != 0 || indications_.count(nextTag_) != 0);
  return nextTag_;
}

uint32_t ClientCore::AddCommand(std::shared_ptr<PendingCommand> command) {
  std::lock_guard<std::mutex> g(recordLock_);
  const uint32_t tag = NewTagLocked();
  commands_[tag] = std::move(command);
  return tag;
}

std::shared_ptr<PendingCommand> ClientCore::FindCommand(uint32_t tag) {
  std::lock_guard<std::mutex> g(recordLock_);
  auto it = commands_.find(tag);
  if (it == commands_.end() || it->second->confirmed) return nullptr;
  return it->second;
}

void ClientCore::CompleteCommand(uint32_t tag, PendingCommand& command) {
  {
    std::lock_guard<std::mutex> g(recordLock_);
    command.confirmed = true;
    if (!shm::CodeWaits(command.code)) commands_.erase(tag);
  }
  // Woken outside the lock: the caller's next step (forgetting the
  // command) takes it, and would otherwise sleep again at once.
  (void)command.done.Release();
}

void ClientCore::AwaitConfirm(PendingCommand& command) {
  {
    std::vector<uint8_t> m;
    std::unique_lock<std::mutex> role;
    if (transport_.TryReceiveConfirm(&m, &role)) sink_(std::move(m));
  }
  (void)command.done.Wait(platform::kInfinite);
}

void ClientCore::ForgetCommand(uint32_t tag) {
  std::lock_guard<std::mutex> g(recordLock_);
  commands_.erase(tag);
}

uint32_t ClientCore::AddIndication(const PendingIndication& indication) {
  auto generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::lock_guard<std::mutex> g(recordLock_);
  const uint32_t tag = NewTagLocked();
  indications_[tag] = IndicationEntry{indication, std::move(generation)};
  return tag;
}

uint32_t ClientCore::SendIndication(uint32_t tag, uint8_t* message, uint32_t length,
                                    uint8_t* reply) {
  std::shared_ptr<std::atomic<uint64_t>> generation;
  {
    std::lock_guard<std::mutex> g(recordLock_);
    auto it = indications_.find(tag);
    if (it != indications_.end()) generation = it->second.generation;
  }
  ShmSendGeneration to;
  to.sentUnder = generation.get();
  return transport_.Send(message, length, reply, to);
}

bool ClientCore::TakeIndication(uint32_t tag, PendingIndication* out) {
  std::lock_guard<std::mutex> g(recordLock_);
  auto it = indications_.find(tag);
  if (it == indications_.end()) return false;
  *out = it->second.indication;
  indications_.erase(it);
  return true;
}

void ClientCore::ForgetIndication(uint32_t tag) {
  std::lock_guard<std::mutex> g(recordLock_);
  indications_.erase(tag);
}

uint32_t ClientCore::SendCommand(const uint8_t* block, uint32_t length, uint32_t tag,
                                 uint32_t* replyValue, uint64_t only) {
  *replyValue = 0;
  const uint32_t code = bytes::Get32(block + shm::kBlkOffCode) & shm::kCodeMask;
  const std::string& name = transport_.name();
  const uint32_t nameLen = shm::CodeCarriesName(code) ? static_cast<uint32_t>(name.size() + 1) : 0;
  const size_t blockOff = nameLen != 0 ? shm::kCmdOffName + nameLen : shm::kCmdOffBlockNoName;
  std::vector<uint8_t> m;
  try {
    m.assign(blockOff + length, 0);
  } catch (const std::bad_alloc&) {
    return shm::kStatusNoMemory;
  }
  bytes::Put32(m.data() + shm::kHdrOffKind, shm::SHMMSG_COMMAND);
  bytes::Put32(m.data() + shm::kHdrOffConfirmLength,
               shm::CodeHasNoConfirmData(code) ? 0 : bytes::Get32(block + shm::kBlkOffConfirmLength));
  bytes::Put32(m.data() + shm::kHdrOffTag, tag);
  bytes::Put32(m.data() + shm::kHdrOff40, nameLen);
  if (nameLen != 0) std::memcpy(m.data() + shm::kCmdOffName, name.c_str(), nameLen);
  std::memcpy(m.data() + blockOff, block, length);
  // The command is looked up after the block was copied: the receiving
  // thread writes the confirm into the block after it looked the command
  // up under the same lock, and the lock is what shows the order to the
  // thread sanitizer (the server's process in between is beyond its view).
  std::shared_ptr<PendingCommand> command;
  {
    std::lock_guard<std::mutex> g(recordLock_);
    auto it = commands_.find(tag);
    if (it != commands_.end()) command = it->second;
  }
  uint8_t reply[shm::kShmReplySize] = {};
  ShmSendGeneration to;
  to.only = only;
  to.sentUnder = command != nullptr ? &command->generation : nullptr;
  const uint32_t rc = transport_.Send(m.data(), static_cast<uint32_t>(m.size()), reply, to);
  if (rc == 0) *replyValue = bytes::Get32(reply + shm::kReplyOffValue);
  return rc;
}

// A service layer ended: every call pending with it is completed with 529
// through the sink, as if its confirm had come. A call not sent yet is
// left alone: if it goes to the service layer that ended, its send fails.
void ClientCore::FailOver(uint64_t generation) {
  if (generation == 0) return;
  // Counted first: a call its confirm wakes must see this end.
  if (generation > lastEnded_) {
    lastEnded_ = generation;
    ++serviceEnds_;
  }
  auto sentTo = [generation](const std::atomic<uint64_t>& g) {
    const uint64_t to = g.load();
    return to != 0 && to <= generation;
  };
  std::vector<std::vector<uint8_t>> synthetic;
  {
    std::lock_guard<std::mutex> g(recordLock_);
    for (auto& [tag, entry] : indications_) {
      const PendingIndication& ind = entry.indication;
      if (ind.confirmed || !sentTo(*entry.generation)) continue;
      const uint32_t len = bytes::Get32(ind.block + shm::kIndBlkOffLength);
      std::vector<uint8_t> m = header(shm::SHMMSG_INDICATE_CONFIRM,
                                      static_cast<uint32_t>(shm::kIndConfirmOffBlock) + len, tag);
      bytes::Put32(m.data() + shm::kHdrOff40, len);
      std::memcpy(m.data() + shm::kIndConfirmOffBlock, ind.block, len);
      synthetic.push_back(std::move(m));
    }
    for (auto& [tag, rec] : commands_) {
      if (rec->confirmed || !sentTo(rec->generation)) continue;
      const uint32_t len = bytes::Get32(rec->block + shm::kBlkOffLength);
      std::vector<uint8_t> m =
          header(shm::SHMMSG_CONFIRM, static_cast<uint32_t>(shm::kMsgOffBlock) + len, tag);
      std::memcpy(m.data() + shm::kMsgOffBlock, rec->block, len);
      bytes::Put32(m.data() + shm::kMsgOffBlock + shm::kBlkOffStatus, shm::kStatusServiceGone);
      // No confirm data: the caller's buffer keeps what it holds.
      bytes::Put32(m.data() + shm::kMsgOffBlock + shm::kBlkOffConfirmLength, 0);
      bytes::Put32(m.data() + shm::kHdrOff40, rec->responseToken);
      synthetic.push_back(std::move(m));
    }
  }
  for (auto& m : synthetic) sink_(std::move(m));
  transport_.ForgetService(generation);
}

void ClientCore::ReceiverBody() {
  for (;;) {
    std::vector<uint8_t> m;
    // What is handed on goes under the receiving role, so that a sender
    // taking its own confirm never hands one on out of order.
    std::unique_lock<std::mutex> role;
    switch (transport_.Receive(&m, platform::kInfinite, &role)) {
      case ShmClientTransport::Received::kMessage:
        sink_(std::move(m));
        break;
      case ShmClientTransport::Received::kServiceEnded:
        FailOver(transport_.endedGeneration());
        break;
      case ShmClientTransport::Received::kStopped:
        return;
      default:
        break;
    }
  }
}

}  // namespace dmi1client
