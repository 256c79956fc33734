// CActivationRetry: runs an activation again, a pause after it was asked
// for, on a thread of its own. The management-application client asks for
// it when the service provider could not be reached (stopped or
// restarting) while components waited for activation: they stay waiting,
// and the retry hands a new activation to the event thread until the service
// provider answers. Requests made while one waits are one request.
//
// Ownership: owns its thread, started at the first request and joined by
// the destructor (which wakes it). `activate` must return in bounded time
// once the mapper stops: the destructor waits for it.
//
// Thread-safety: Request and Pending from any thread.
#ifndef MAPPER_DMI_ACTIVATION_RETRY_H_
#define MAPPER_DMI_ACTIVATION_RETRY_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/os/thread.h"

class CActivationRetry {
 public:
  CActivationRetry(std::function<void()> activate, uint32_t pauseMs);
  ~CActivationRetry();
  CActivationRetry(const CActivationRetry&) = delete;
  CActivationRetry& operator=(const CActivationRetry&) = delete;

  // `activate` runs once, `pauseMs` from now (or from the earlier request
  // still waiting). False when the thread cannot be started.
  bool Request();
  // A request waits for its pause to end.
  [[nodiscard]] bool Pending();

 private:
  void run();

  std::function<void()> activate_;
  uint32_t pauseMs_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  bool started_ = false;  // guarded by mu_
  platform::Thread thread_;
};

#endif  // MAPPER_DMI_ACTIVATION_RETRY_H_
