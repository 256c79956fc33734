// The registry of known clients (ShmClientRecord), under the client-list
// lock. A record is bound to the uid that owns every one of the client's
// objects and to the live process of that uid (or to our own process), so
// a pid or uniquifier written into a header is never trusted alone.
#include <algorithm>

#include "platform/os/account.h"
#include "platform/os/file.h"
#include "platform/os/process_id.h"
#include "platform/os/sync.h"
#include "servicelayer/runtime/server/shm_server.h"
#include "servicelayer/runtime/server/shm_server_internal.h"

using platform::IpcDisposition;
using platform::IpcOpenOptions;

namespace {

platform::CriticalSection gClientLock;
std::vector<ShmClientRef> gClients;  // guarded by gClientLock, newest first

bool shmOpenClientObjects(ShmClientRecord* c) {
  IpcOpenOptions any;
  any.anyOwner = true;
  const std::string& n = c->name;
  const IpcDisposition open = IpcDisposition::kOpenExisting;
  bool ok = platform::NamedMapping::Open(n + shm::kShmSufMapping, shm::kShmAreaSize, open, any,
                                         &c->mapping) &&
            platform::NamedEvent::Open(n + shm::kShmSufTermination, true, false, open, any,
                                       &c->termination);
  struct Sem {
    const char* suffix;
    uint32_t maximum;
    platform::NamedSemaphore* sem;
  } sems[] = {
      {shm::kShmSufHasMsg, shm::kShmClientHasMsgMax, &c->hasMsg},
      {shm::kShmSufMsgTaken, 1, &c->msgTaken},
      {shm::kShmSufRetvalPut, 1, &c->retvalPut},
      {shm::kShmSufRetvalTaken, 1, &c->retvalTaken},
      {shm::kShmSufHasMoreMsg, 1, &c->slHasMoreMsg},
      {shm::kShmSufSlMsgTaken, 1, &c->slMsgTaken},
      {shm::kShmSufSlRetvalPut, 1, &c->slRetvalPut},
      {shm::kShmSufSlRetvalTaken, 1, &c->slRetvalTaken},
  };
  for (const Sem& s : sems) {
    ok = ok && platform::NamedSemaphore::Open(n + s.suffix, 0, s.maximum, open, any, s.sem);
  }
  if (!ok) return false;
  // One owner for all: the client's uid, as the kernel recorded it.
  const uint32_t uid = c->mapping.ownerUid();
  if (c->termination.ownerUid() != uid) return false;
  for (const Sem& s : sems) {
    if (s.sem->ownerUid() != uid) return false;
  }
  c->uid = uid;
  // The pid must be a live process of that uid, or this process itself.
  c->ownProcess = c->pid == platform::CurrentProcessId() &&
                  uid == platform::CurrentUid();
  if (!c->ownProcess) {
    if (!platform::ProcessHandle::Open(c->pid, &c->process) || c->process.uid() != uid) {
      return false;
    }
  }
  // The client's send mutex is the service layer's own; a client may have
  // made it first (it can only harm itself so).
  IpcOpenOptions mine;
  mine.access.mode = 0600;
  mine.access.gid = ShmObjectGroup();
  mine.owners = {uid};
  mine.replaceStale = true;
  return platform::NamedMutex::Open(n + shm::kShmSufMutex, false, IpcDisposition::kCreateOrOpen,
                                    mine, &c->mutex);
}

}  // namespace

void ShmClientListInit() {
  platform::CriticalSectionGuard g(gClientLock);
  gClients.clear();
}

void ShmClientListFree() {
  std::vector<ShmClientRef> old;
  {
    platform::CriticalSectionGuard g(gClientLock);
    old.swap(gClients);
  }
}

ShmClientRef ShmClientOpen(uint32_t pid, uint32_t uniquifier) {
  auto c = std::make_shared<ShmClientRecord>();
  c->pid = pid;
  c->uniquifier = uniquifier;
  c->name = shm::ShmClientName(pid, uniquifier);
  if (!shmOpenClientObjects(c.get())) return nullptr;
  return c;
}

void ShmClientAdd(const ShmClientRef& client) {
  platform::CriticalSectionGuard g(gClientLock);
  gClients.insert(gClients.begin(), client);
}

ShmClientRef ShmClientFind(uint32_t pid, uint32_t uniquifier) {
  platform::CriticalSectionGuard g(gClientLock);
  for (const ShmClientRef& c : gClients) {
    if (c->pid == pid && c->uniquifier == uniquifier) return c;
  }
  return nullptr;
}

ShmClientRef ShmClientFindByPid(uint32_t pid) {
  platform::CriticalSectionGuard g(gClientLock);
  for (const ShmClientRef& c : gClients) {
    if (c->pid == pid) return c;
  }
  return nullptr;
}

ShmClientRef ShmClientFindByHandle(const platform::IpcWaitable* handle) {
  platform::CriticalSectionGuard g(gClientLock);
  for (const ShmClientRef& c : gClients) {
    if (handle == &c->termination || (c->process.valid() && handle == &c->process)) return c;
  }
  return nullptr;
}

bool ShmClientIdentity(uint32_t pid, uint32_t* uid, std::string* account,
                       std::vector<uint8_t>* sid) {
  platform::CriticalSectionGuard g(gClientLock);
  for (const ShmClientRef& c : gClients) {
    if (c->pid != pid) continue;
    *uid = c->uid;
    *account = c->account;
    *sid = c->sid;
    return true;
  }
  return false;
}

bool ShmClientSetIdentity(uint32_t pid, const std::string& account,
                          const std::vector<uint8_t>& sid) {
  platform::CriticalSectionGuard g(gClientLock);
  for (const ShmClientRef& c : gClients) {
    if (c->pid != pid) continue;
    if (c->account.empty()) {
      c->account = account;
      c->sid = sid;
    }
    return true;
  }
  return false;
}

void ShmClientCounts(uint32_t pid, uint32_t uid, uint32_t* ofProcess, uint32_t* ofAccount) {
  platform::CriticalSectionGuard g(gClientLock);
  *ofProcess = 0;
  *ofAccount = 0;
  for (const ShmClientRef& c : gClients) {
    if (c->pid == pid) ++*ofProcess;
    if (c->uid == uid) ++*ofAccount;
  }
}

std::vector<ShmClientRef> ShmClientSnapshot() {
  platform::CriticalSectionGuard g(gClientLock);
  return gClients;
}

void ShmClientDeleteFile(const ShmClientRecord& client) {
  const std::string& dmiPath = ShmMarkerDirectory();
  if (dmiPath.empty()) return;
  std::string path = dmiPath + "/bin/" + client.name;
  (void)platform::DeleteFile(path);
}

void ShmClientRemove(const ShmClientRef& client) {
  if (client == nullptr) return;
  {
    platform::CriticalSectionGuard g(gClientLock);
    auto it = std::find(gClients.begin(), gClients.end(), client);
    if (it == gClients.end()) return;
    gClients.erase(it);
  }
  client->account.clear();
  client->sid.clear();
  ShmClientDeleteFile(*client);
  // A client that died leaves its names behind; clear them where we may.
  if (!client->ownProcess && client->process.HasEnded()) {
    client->mapping.UnlinkIfCreatorDead();
    client->termination.UnlinkIfCreatorDead();
    for (platform::NamedSemaphore* s :
         {&client->hasMsg, &client->msgTaken, &client->retvalPut, &client->retvalTaken,
          &client->slHasMoreMsg, &client->slMsgTaken, &client->slRetvalPut,
          &client->slRetvalTaken}) {
      s->UnlinkIfCreatorDead();
    }
  }
  // The objects close with the last reference (a sender may hold one).
}
