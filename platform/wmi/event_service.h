// Events and outside changes for one repository: gives it the event
// classes, makes an EventSubscriptions its notification provider and change
// observer, and serves the control channel (wmictl) over it.
//
// The mapper's process installs one over its repository and opens the
// channel at kControlEndpoint; tests install their own.
//
// Thread-safety: Install and the destructor belong to the owner; the
// service itself is safe on any thread.
#ifndef PLATFORM_WMI_EVENT_SERVICE_H_
#define PLATFORM_WMI_EVENT_SERVICE_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/com/hresult.h"
#include "platform/wmi/control_channel.h"
#include "platform/wmi/event_subscriptions.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/repository_control.h"

namespace platform::wmi {

class EventService {
 public:
  // Installs event delivery on `repo` (AddEventClasses first, so MOF files
  // loaded afterwards may derive from __ExtrinsicEvent). *out is empty on
  // failure.
  [[nodiscard]] static HRESULT Install(std::shared_ptr<Repository> repo,
                                       std::unique_ptr<EventService>* out);

  // Closes the channel, unhooks from the repository and cancels every
  // subscription (see EventSubscriptions::CancelAll).
  ~EventService();
  EventService(const EventService&) = delete;
  EventService& operator=(const EventService&) = delete;

  // Serves the control channel at `endpoint`: a Win32 error (see
  // ControlChannel::Start).
  [[nodiscard]] uint32_t StartControlChannel(std::string_view endpoint = kControlEndpoint);

  [[nodiscard]] EventSubscriptions& subscriptions() { return *subscriptions_; }

 private:
  explicit EventService(std::shared_ptr<Repository> repo);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<EventSubscriptions> subscriptions_;
  RepositoryControl control_;
  ControlChannel channel_;
};

// The process's event service (the mapper's): installs one over `repo` and
// opens the control channel at kControlEndpoint. Meant for the process's
// repository, right after it is made and before it loads its MOF folder.
// Once per process: a later call does nothing and returns S_OK. The service
// lives as long as the process (it is never destroyed, so nothing is
// stopped at exit). *channelError (may be null) receives the channel's
// Win32 error; events work without the channel.
[[nodiscard]] HRESULT InstallProcessEventService(std::shared_ptr<Repository> repo,
                                                 uint32_t* channelError);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_EVENT_SERVICE_H_
