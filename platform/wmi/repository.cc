// Repository: not yet filled in.
#include "platform/wmi/repository.h"

namespace platform::wmi {

struct Repository::State {};

Repository::Repository() : server_(u"localhost") {}
Repository::~Repository() = default;
HRESULT Repository::CreateNamespace(std::u16string_view) { return E_NOTIMPL; }
bool Repository::HasNamespace(std::u16string_view) const { return false; }
bool Repository::NamespaceSpelling(std::u16string_view, std::u16string*) const { return false; }
std::vector<std::u16string> Repository::Namespaces() const { return {}; }
HRESULT Repository::AddSystemMof(std::string_view, std::string_view) { return E_NOTIMPL; }
HRESULT Repository::GetClass(std::u16string_view, std::u16string_view, ClassRef* out) const {
  out->reset();
  return E_NOTIMPL;
}
HRESULT Repository::Classes(std::u16string_view, std::vector<ClassRef>* out) const {
  out->clear();
  return E_NOTIMPL;
}
HRESULT Repository::SpawnInstance(std::u16string_view, std::u16string_view,
                                  std::shared_ptr<Object>* out) const {
  out->reset();
  return E_NOTIMPL;
}
HRESULT Repository::GetInstance(std::u16string_view, std::u16string_view, ObjectRef* out) const {
  out->reset();
  return E_NOTIMPL;
}
HRESULT Repository::GetObject(std::u16string_view, std::u16string_view, ObjectRef* out) const {
  out->reset();
  return E_NOTIMPL;
}
HRESULT Repository::EnumerateInstances(std::u16string_view, std::u16string_view, bool,
                                       std::vector<ObjectRef>* out) const {
  out->clear();
  return E_NOTIMPL;
}
HRESULT Repository::ExecQuery(std::u16string_view, std::u16string_view,
                              std::vector<ObjectRef>* out) const {
  out->clear();
  return E_NOTIMPL;
}
HRESULT Repository::PutInstance(std::u16string_view, const Object&, int32_t, ObjectRef*) {
  return E_NOTIMPL;
}
HRESULT Repository::DeleteInstance(std::u16string_view, std::u16string_view) { return E_NOTIMPL; }
HRESULT Repository::RaiseExtrinsicEvent(std::u16string_view, ObjectRef) { return E_NOTIMPL; }
void Repository::AddObserver(RepositoryObserver*) {}
void Repository::RemoveObserver(RepositoryObserver*) {}
void Repository::SetNotificationProvider(std::shared_ptr<NotificationProvider> p) {
  providerMu_.Lock();
  provider_ = std::move(p);
  providerMu_.Unlock();
}
std::shared_ptr<NotificationProvider> Repository::GetNotificationProvider() const {
  providerMu_.LockShared();
  auto p = provider_;
  providerMu_.UnlockShared();
  return p;
}
HRESULT Repository::ApplyMof(const MofBatch&, std::string*, uint32_t*) { return E_NOTIMPL; }
void Repository::Notify(const std::vector<InstanceChange>&) {}

}  // namespace platform::wmi
