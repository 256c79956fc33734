// The service layer's objects as a sender opens them: the clients' send
// mutex, the service mapping and its has-message semaphore, for tests that
// write a message into the service area by hand (forged senders).
// Header-only.
#ifndef TESTS_SUPPORT_SHM_SERVICE_OBJECTS_H_
#define TESTS_SUPPORT_SHM_SERVICE_OBJECTS_H_

#include "dmi/shm_protocol.h"
#include "platform/ipc/named_mapping.h"
#include "platform/ipc/named_sync.h"

namespace testsupport {

struct ShmServiceObjects {
  platform::NamedMutex sendMutex;
  platform::NamedMapping area;
  platform::NamedSemaphore hasMsg;

  // Opens the three objects of the object folder's owner; false (the last
  // error set) when one of them cannot be opened.
  [[nodiscard]] bool Open() {
    platform::IpcOpenOptions svc;
    svc.folderOwner = true;
    const auto open = platform::IpcDisposition::kOpenExisting;
    return platform::NamedMutex::Open(shm::kShmClientSendMutex, false, open, svc, &sendMutex) &&
           platform::NamedMapping::Open(shm::kShmServiceMapping, shm::kShmAreaSize, open, svc,
                                        &area) &&
           platform::NamedSemaphore::Open(shm::kShmServiceHasMsgSem, 0, 1, open, svc, &hasMsg);
  }
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SHM_SERVICE_OBJECTS_H_
