// Test helper: the service layer's transport running in this process, its
// listener on a thread of its own, started and stopped as the service
// layer's start and stop do it.
#ifndef TESTS_SERVICELAYER_RUNTIME_SERVER_TEST_SERVER_H_
#define TESTS_SERVICELAYER_RUNTIME_SERVER_TEST_SERVER_H_

#include <unistd.h>

#include <string>
#include <thread>

#include "platform/ipc/named_mapping.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/ipc_name.h"

#include "servicelayer/runtime/server/shm_server.h"

class TestServer {
 public:
  ~TestServer() { Stop(); }
  // ShmInit with `config`, then ready and listening. False when ShmInit
  // fails.
  bool Start(const ShmConfig& config) {
    if (!ShmInit(config)) return false;
    initialised_ = true;
    ShmSetReady();
    listener_ = std::thread(ShmListenerThread);
    return true;
  }
  void Stop() {
    if (!initialised_) return;
    StopListening();
    ShmTerm();
    initialised_ = false;
  }
  // The first half of Stop: not ready, the listener ended, the service
  // objects still there.
  void StopListening() {
    if (!listener_.joinable()) return;
    ShmClearReady();
    ShmRequestStop();
    ShmKick();
    listener_.join();
  }

 private:
  std::thread listener_;
  bool initialised_ = false;
};

// Leaves a service mapping under the service layer's name, owned by the
// account `uid` (the caller must be root); returns its path, "" on failure.
inline std::string SquatServiceMapping(uid_t uid) {
  std::string path = platform::IpcObjectPath(shm::kShmServiceMapping);
  if (path.empty()) return std::string();
  platform::NamedMapping squat;
  platform::IpcOpenOptions keep;
  keep.keepName = true;
  if (!platform::NamedMapping::Open(shm::kShmServiceMapping, shm::kShmAreaSize,
                                    platform::IpcDisposition::kCreateNew, keep, &squat) ||
      ::chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
    return std::string();
  }
  return path;
}

#endif  // TESTS_SERVICELAYER_RUNTIME_SERVER_TEST_SERVER_H_
