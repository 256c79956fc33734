#include "platform/wmi/event_service.h"

#include <utility>

#include "platform/wmi/event_classes.h"

namespace platform::wmi {

EventService::EventService(std::shared_ptr<Repository> repo)
    : repo_(std::move(repo)),
      subscriptions_(std::make_shared<EventSubscriptions>(repo_.get())),
      control_(repo_.get()) {}

HRESULT EventService::Install(std::shared_ptr<Repository> repo, std::unique_ptr<EventService>* out) {
  out->reset();
  if (repo == nullptr) return E_POINTER;
  if (HRESULT hr = AddEventClasses(*repo); FAILED(hr)) return hr;
  std::unique_ptr<EventService> service(new EventService(std::move(repo)));
  service->repo_->AddObserver(service->subscriptions_.get());
  service->repo_->SetNotificationProvider(service->subscriptions_);
  *out = std::move(service);
  return S_OK;
}

EventService::~EventService() {
  channel_.Stop();
  repo_->SetNotificationProvider(nullptr);
  repo_->RemoveObserver(subscriptions_.get());
  subscriptions_->CancelAll();
}

uint32_t EventService::StartControlChannel(std::string_view endpoint) {
  return channel_.Start(endpoint, &control_);
}

}  // namespace platform::wmi
