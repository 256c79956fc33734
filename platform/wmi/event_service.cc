/*
 * Hooks event delivery onto one repository. Install adds the event classes and then registers a
 * single EventSubscriptions as both the repository's change observer and its notification
 * provider. The destructor stops the control channel and unhooks before it cancels subscriptions.
 * The process-wide installer does this once and keeps the service for the life of the process.
 */
#include "platform/wmi/event_service.h"

#include <mutex>
#include <utility>

#include "platform/wmi/event_classes.h"

namespace platform::wmi {

// subscriptions_ and control_ take repo_.get(), so repo_ must stay declared before them in the
// class for this to see a set pointer.
EventService::EventService(std::shared_ptr<Repository> repo)
    : repo_(std::move(repo)),
      subscriptions_(std::make_shared<EventSubscriptions>(repo_.get())),
      control_(repo_.get()) {}

HRESULT EventService::Install(std::shared_ptr<Repository> repo, std::unique_ptr<EventService>* out) {
  out->reset();
  if (repo == nullptr) return E_POINTER;
  // The event classes go in before the service hooks on; a failure here leaves *out empty and the
  // repository untouched by this service.
  if (HRESULT hr = AddEventClasses(*repo); FAILED(hr)) return hr;
  std::unique_ptr<EventService> service(new EventService(std::move(repo)));
  service->repo_->AddObserver(service->subscriptions_.get());
  service->repo_->SetNotificationProvider(service->subscriptions_);
  *out = std::move(service);
  return S_OK;
}

EventService::~EventService() {
  // The channel closes first and the hooks come off next, so no new control request, subscription
  // or change reaches subscriptions_ while CancelAll ends the existing ones.
  channel_.Stop();
  repo_->SetNotificationProvider(nullptr);
  repo_->RemoveObserver(subscriptions_.get());
  subscriptions_->CancelAll();
}

uint32_t EventService::StartControlChannel(std::string_view endpoint) {
  return channel_.Start(endpoint, &control_);
}

HRESULT InstallProcessEventService(std::shared_ptr<Repository> repo, uint32_t* channelError) {
  static std::mutex mu;
  static EventService* service = nullptr;  // guarded by mu; never destroyed
  std::lock_guard<std::mutex> lock(mu);
  if (channelError != nullptr) *channelError = 0;
  // A later call ignores its repo, reports channel error 0 and returns S_OK.
  if (service != nullptr) return S_OK;
  std::unique_ptr<EventService> made;
  if (HRESULT hr = EventService::Install(std::move(repo), &made); FAILED(hr)) return hr;
  uint32_t rc = made->StartControlChannel(kControlEndpoint);
  // A channel that fails to open does not fail the call; the service is still kept and events
  // still work.
  if (channelError != nullptr) *channelError = rc;
  service = made.release();
  return S_OK;
}

}  // namespace platform::wmi
