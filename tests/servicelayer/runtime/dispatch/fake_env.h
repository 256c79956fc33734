// A fake environment for the command entry: client records without IPC
// objects, a send hook that records every message and answers
// instrumentation calls from a script, and builders of command blocks and
// client messages. Header-only; used by the dispatch and task tests and by
// fuzz/dispatch.
#ifndef TESTS_SERVICELAYER_RUNTIME_DISPATCH_FAKE_ENV_H_
#define TESTS_SERVICELAYER_RUNTIME_DISPATCH_FAKE_ENV_H_

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "dmi/shm_protocol.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/dispatch.h"
#include "servicelayer/runtime/dispatch/dispatch_env.h"
#include "servicelayer/runtime/dispatch/dispatch_start.h"
#include "servicelayer/runtime/dispatch/senders.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "servicelayer/runtime/tasks/task_manager.h"

namespace fake {

struct Sent {
  const ShmClientRecord* client;
  std::vector<uint8_t> bytes;
  uint32_t kind() const { return bytes::Get32(bytes.data()); }
  uint32_t at(size_t off) const { return bytes::Get32(bytes.data() + off); }
};

struct Env {
  std::vector<Sent> sent;
  // Values the next instrumentation calls answer with (0 accepted); empty:
  // 0. A client in `unreachable` does not take messages.
  std::deque<uint32_t> ciAnswers;
  std::vector<const ShmClientRecord*> unreachable;
  std::vector<uint32_t> components{1, 2, 3};
  uint32_t groupsPerComponent = 5;
  uint32_t attributesPerGroup = 5;
};

inline Env*& CurrentEnv() {
  static Env* env = nullptr;
  return env;
}

inline int SendHook(const ShmClientRef& client, uint8_t* message, uint32_t length, uint8_t* reply,
                    uint32_t replyLength) {
  Env* env = CurrentEnv();
  for (const ShmClientRecord* u : env->unreachable) {
    if (u == client.get()) return 0;
  }
  env->sent.push_back({client.get(), std::vector<uint8_t>(message, message + length)});
  if (reply != nullptr && replyLength >= shm::kShmReplySize) {
    std::memset(reply, 0, shm::kShmReplySize);
    bytes::Put32(reply + shm::kReplyOffKind, shm::SHMMSG_RETURN);
    uint32_t value = 0;
    if (!env->ciAnswers.empty()) {
      value = env->ciAnswers.front();
      env->ciAnswers.pop_front();
    }
    bytes::Put32(reply + shm::kReplyOffValue, value);
  }
  return 1;
}

inline bool ComponentExists(uint32_t c) {
  for (uint32_t x : CurrentEnv()->components) {
    if (x == c) return true;
  }
  return false;
}
inline bool GroupExists(uint32_t c, uint32_t g) {
  return ComponentExists(c) && g >= 1 && g <= CurrentEnv()->groupsPerComponent;
}
inline bool AttributeExists(uint32_t c, uint32_t g, uint32_t a) {
  return GroupExists(c, g) && a >= 1 && a <= CurrentEnv()->attributesPerGroup;
}

// Attributes of the fake database: 1 is an integer, the others strings.
inline uint32_t AttributeType(uint32_t c, uint32_t g, uint32_t a) {
  if (!AttributeExists(c, g, a)) return 0;
  return a == 1 ? 5 : 8;
}

// Installs the fake environment for the life of the object.
class Scope {
 public:
  Scope() {
    CurrentEnv() = &env;
    DispInstall(nullptr);
    DispSetSendHook(&SendHook);
    DispObjectHooks objects{&ComponentExists, &GroupExists, &AttributeExists, &AttributeType};
    DispSetObjectHooks(&objects);
    TmDbHooks db{[](bool) {}, []() -> uint32_t { return 0; }};
    TmSetDbHooks(&db);
  }
  ~Scope() {
    DispReset();
    DispSetSendHook(nullptr);
    DispSetObjectHooks(nullptr);
    TmSetDbHooks(nullptr);
    (void)SlSetRuntimeHooks(nullptr);
    CurrentEnv() = nullptr;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  Env env;
};

inline ShmClientRef Client(uint32_t pid, uint32_t uniquifier = 1, bool own = false) {
  auto c = std::make_shared<ShmClientRecord>();
  c->pid = pid;
  c->uniquifier = uniquifier;
  c->uid = 1000 + pid;
  c->ownProcess = own;
  c->name = shm::ShmClientName(pid, uniquifier);
  return c;
}

// A command block of `length` bytes (at least 64) with the fixed fields.
inline std::vector<uint8_t> Block(uint32_t code, uint32_t length, uint32_t handle = 0,
                                  uint32_t confirmLength = 0) {
  std::vector<uint8_t> b(length < 64 ? 64 : length);
  bytes::Put32(b.data() + 0, shm::kLevelCheck);
  bytes::Put32(b.data() + 4, code);
  bytes::Put32(b.data() + 8, length);
  bytes::Put32(b.data() + 12, handle);
  bytes::Put32(b.data() + 16, 0x1234);
  bytes::Put32(b.data() + 28, confirmLength);
  b.resize(length);
  return b;
}

inline void Put(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  bytes::Put32(b.data() + off, v);
}

// A SHMMSG_COMMAND message carrying `block` with room for its confirm.
inline ShmMessage Command(const std::vector<uint8_t>& block, const ShmClientRecord& from,
                          const std::string& name = "", uint32_t tag = 77,
                          int64_t allocatedConfirm = -1) {
  const uint32_t confirm = block.size() >= 32 ? bytes::Get32(block.data() + 28) : 0;
  const uint32_t alloc = allocatedConfirm >= 0 ? static_cast<uint32_t>(allocatedConfirm) : confirm;
  const uint32_t nameLength = name.empty() ? 0 : static_cast<uint32_t>(name.size() + 1);
  const size_t blockAt = nameLength != 0 ? 52 + nameLength : 53;
  const uint32_t length = static_cast<uint32_t>(blockAt + block.size());
  ShmMessage m;
  m.length = length;
  m.size = size_t{length} + alloc;
  m.bytes = std::make_unique<uint8_t[]>(m.size);
  std::memset(m.bytes.get(), 0, m.size);
  uint8_t* p = m.bytes.get();
  bytes::Put32(p + shm::kHdrOffKind, shm::SHMMSG_COMMAND);
  bytes::Put32(p + shm::kHdrOffLength, length);
  bytes::Put32(p + shm::kHdrOffPid, from.pid);
  bytes::Put32(p + shm::kHdrOffUniquifier, from.uniquifier);
  bytes::Put32(p + shm::kHdrOffConfirmLength, alloc);
  bytes::Put32(p + shm::kHdrOffTag, tag);
  bytes::Put32(p + shm::kHdrOff40, nameLength);
  if (nameLength != 0) std::memcpy(p + 52, name.c_str(), nameLength);
  std::memcpy(p + blockAt, block.data(), block.size());
  return m;
}

// A SHMMSG_CI_INDICATE message with an indication block of `length` bytes.
inline ShmMessage Indication(uint32_t length, uint32_t completion = 0, uint32_t tag = 5) {
  const std::string name = "ci";
  const uint32_t nameLength = static_cast<uint32_t>(name.size() + 1);
  const size_t at = 49 + nameLength;
  ShmMessage m;
  m.length = static_cast<uint32_t>(at + length);
  m.size = m.length;
  m.bytes = std::make_unique<uint8_t[]>(m.size);
  std::memset(m.bytes.get(), 0, m.size);
  uint8_t* p = m.bytes.get();
  bytes::Put32(p + shm::kHdrOffKind, shm::SHMMSG_CI_INDICATE);
  bytes::Put32(p + shm::kHdrOffLength, m.length);
  bytes::Put32(p + shm::kHdrOffTag, tag);
  bytes::Put32(p + shm::kHdrOff44, nameLength);
  std::memcpy(p + 48, name.c_str(), nameLength);
  uint8_t* b = p + at;
  bytes::Put32(b + 0, shm::kLevelCheck);
  bytes::Put32(b + 4, 1);
  bytes::Put32(b + 8, length);
  bytes::Put32(b + 44, completion);
  bytes::Put32(b + 48, length);
  return m;
}

// A CallerInfo holding `block` (with its confirm area) in a message of its
// own, as DispClientCommand makes it.
inline CallerInfoPtr Caller(const std::vector<uint8_t>& block, const ShmClientRef& client = nullptr,
                            uint32_t tag = 9) {
  auto c = std::make_unique<CallerInfo>();
  const uint32_t confirm = block.size() >= 32 ? bytes::Get32(block.data() + 28) : 0;
  c->tag = tag;
  c->blockOffset = 53;
  c->message.length = static_cast<uint32_t>(53 + block.size());
  c->message.size = c->message.length + size_t{confirm};
  c->message.bytes = std::make_unique<uint8_t[]>(c->message.size);
  std::memset(c->message.bytes.get(), 0, c->message.size);
  std::memcpy(c->message.bytes.get() + 53, block.data(), block.size());
  c->block = BlockView(c->message.bytes.get() + 53, static_cast<uint32_t>(block.size()), confirm);
  if (client != nullptr) {
    c->client = client;
    c->pid = client->pid;
    c->uniquifier = client->uniquifier;
    c->ownProcess = client->ownProcess;
  }
  return c;
}

// Runs task steps until no task is runnable (at most `limit` steps).
inline int RunAll(int limit = 1000) {
  int n = 0;
  while (TmHasRunnable() && n < limit) {
    OsGlobalLockGuard lock;
    TmRunOne();
    ++n;
  }
  return n;
}

// Registers a management application for `client`; its handle.
inline uint32_t RegisterMa(const ShmClientRef& client, uint32_t responseFn = 0x11,
                           uint32_t indicationFn = 0x12) {
  std::vector<uint8_t> b = Block(0x100, 72, 0, 512);
  Put(b, 64, responseFn);
  Put(b, 68, indicationFn);
  if (DispMessage(Command(b, *client, "ma"), client) != 0) return 0;
  RunAll();
  // The confirm of the registration carries the handle at block +12.
  const std::vector<Sent>& s = CurrentEnv()->sent;
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (it->kind() == shm::SHMMSG_CONFIRM && it->client == client.get()) return it->at(52 + 12);
  }
  return 0;
}

}  // namespace fake

#endif  // TESTS_SERVICELAYER_RUNTIME_DISPATCH_FAKE_ENV_H_
