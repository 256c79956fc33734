// CDmiMAClient: registration, the own component and the indication
// callbacks.
#include "mapper/dmi/ma_client.h"

#include <string>

#include "datatypes/dmi_records.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/dmi/brenthal.h"
#include "platform/os/path_trust.h"
#include "platform/os/text.h"

namespace {

enum : uint32_t {
  kTextOwnClass = 47,
  kTextNotRegistered = 190,
  kTextNoOwnComponentId = 191,
  kTextOwnInstallError = 192,
  kTextOwnNotInstalled = 193,
  kTextLineFeed = 129,
};

}  // namespace

std::atomic<CDmiMAClient*> CDmiMAClient::instance_{nullptr};
std::atomic<bool> CDmiMAClient::activating_{false};

// An empty working directory gives the record an empty path. The record is loaded under
// reconcileMu_ because recorded_ and record_ are guarded by it.
CDmiMAClient::CDmiMAClient(DmiMALinks links)
    : links_(std::move(links)),
      record_(links_.workingDirectory.empty()
                  ? std::string()
                  : platform::Utf8FromU16(links_.workingDirectory) + kServedRecordFile) {
  {
    // Loads what an earlier run recorded as served; this is where reconciliation starts.
    platform::CriticalSectionGuard lock(reconcileMu_);
    recorded_ = record_.Load();
  }
  // The retry posts kCmdSettle (an activation and reconciliation) to the event thread once
  // activationRetryMs pass. The lambda captures this, so the destructor must reset retry_ before
  // anything else goes.
  retry_ = std::make_unique<CActivationRetry>(
      [this] {
        if (links_.requests != nullptr) (void)links_.requests->PostEvent(kCmdSettle, 0);
      },
      GetMapperTimings().activationRetryMs);
  // The instance is published last, so the static callbacks can find it only once every member is
  // built.
  instance_.store(this);
}

CDmiMAClient::~CDmiMAClient() {
  // The retry goes first so that its callback cannot reach links_ of an object being destroyed.
  retry_.reset();
  // The compare-exchange clears instance_ only while it still names this object, so an instance
  // published later stays in place.
  CDmiMAClient* self = this;
  (void)instance_.compare_exchange_strong(self, nullptr);
  if (links_.calls != nullptr && links_.calls->StopIndicationListening != nullptr) {
    (void)links_.calls->StopIndicationListening();
  }
  // handle_ stays 0 until a Register call succeeds, so an object that never registered unregisters
  // nothing.
  if (handle_ != 0 && links_.calls != nullptr) (void)links_.calls->Unregister(handle_);
  (void)DmiFreeNodeAddress(node_, nullptr);
}

// Both pointers are borrowed. The callbacks and the hot-wire operations check them for null, so
// deletions of mapped components are not forwarded before Attach.
void CDmiMAClient::Attach(CBrenthal* brenthal, CDmiCIRegistrar* registrar) {
  brenthal_ = brenthal;
  registrar_ = registrar;
}

// The core's DLLs are used when a core is linked. The text is copied out so it outlives the
// temporary CDmiStringValue.
std::u16string CDmiMAClient::Text(uint32_t id) const {
  CDmiStringValue s(links_.core != nullptr ? links_.core->Dlls() : nullptr, CToolBox::StringTable(), id);
  return std::u16string(s.View());
}

void CDmiMAClient::Log(const std::u16string& line) const {
  if (CEventLogger* logger = CEventLogger::GetInstance()) logger->LogEvent(line.c_str());
}

// Each try first frees the node of the try before, so only the last node is kept (the destructor
// frees it). lastStatus_ holds the status of the failing step, and handle_ changes only on
// success. For example, if "local" fails at SetDefaultNode, that node is freed and "dce" over
// "ncalrpc" gets a fresh one.
bool CDmiMAClient::tryRegister(const char* rpc, const char* transport) {
  (void)DmiFreeNodeAddress(node_, nullptr);
  node_ = DmiNewNodeAddress("", rpc, transport, nullptr, &lastStatus_);
  if (node_ == nullptr) return false;
  lastStatus_ = links_.calls->SetDefaultNode(node_, nullptr);
  if (lastStatus_ != 0) return false;
  DmiHandle handle = 0;
  lastStatus_ = links_.calls->Register(&handle);
  if (lastStatus_ != 0) return false;
  handle_ = handle;
  return true;
}

bool CDmiMAClient::Register() {
  // Once registered, later calls return true without registering again. While disabled, this
  // returns the current flag and does nothing.
  if (!enabled_ || registered_) return registered_;
  // The "local" transport is tried first, and "dce" over "ncalrpc" only if it fails. A missing
  // calls table or Register entry fails without any try.
  const bool ok = links_.calls != nullptr && links_.calls->Register != nullptr &&
                  (tryRegister("local", "") || tryRegister("dce", "ncalrpc"));
  if (!ok) {
    Log(Text(kTextNotRegistered));
    return false;
  }
  // Registration counts as done even if the callback table is refused; the client then simply gets
  // no indications.
  registered_ = true;
  // The table is value-initialised, so every callback not set here stays null.
  DmiIndicationCallbacks table{};
  table.componentDeleted = &CDmiMAClient::OnComponentDeleted;
  table.groupDeleted = &CDmiMAClient::OnGroupDeleted;
  table.subscriptionNotice = &CDmiMAClient::OnSubscriptionNotice;
  // Listening starts only when the callback table was accepted.
  if (links_.calls->SetIndicationCallbacks(&table, nullptr) == 0) {
    (void)links_.calls->IndicationListen();
  }
  return true;
}

uint32_t CDmiMAClient::GetOwnComponentId() {
  // A cached nonzero id is returned without asking the service provider.
  if (const uint32_t id = ownComponent_.load(); id != 0) return id;
  uint32_t id = 0;
  if (registered_) {
    CDmiStringValue cls;
    (void)cls.SetText(Text(kTextOwnClass).data(), static_cast<uint32_t>(Text(kTextOwnClass).size()));
    DmiComponentList* list = nullptr;
    lastStatus_ = links_.calls->ListComponentsByClass(
        handle_, kDmiRequestNext, 1, 0, 0, 1, const_cast<DmiString*>(cls.MakeDmiString(false)),
        nullptr, &list);
    // 0x102, the status listedName also gives for a component not found, means the own component
    // is not installed yet, so it is installed from its file.
    if (lastStatus_ == 0x102) {
      id = InstallOwnComponent();
    } else if (lastStatus_ == 0 && list != nullptr && list->size != 0) {
      id = list->list[0].id;
    }
    (void)DmiFreeComponentList(list, nullptr);
  }
  // A zero id is logged and not cached, so the next call asks the service provider again.
  if (id == 0) {
    Log(Text(kTextNoOwnComponentId));
  } else {
    ownComponent_ = id;
  }
  return id;
}

// Hands the path of the own component's file to AddComponent as file type 2. Returns the new id,
// or 0 after logging.
uint32_t CDmiMAClient::InstallOwnComponent() {
  if (!registered_ || links_.workingDirectory.empty()) return 0;
  const std::u16string path = links_.workingDirectory + kOwnComponentFile;
  const std::string file = platform::Utf8FromU16(path);
  // The folder is the path up to the last '/'. For example, "<dir>/Mif/Tessaly.Mif" gives
  // "<dir>/Mif".
  const std::string folder = file.substr(0, file.rfind('/'));
  uint32_t id = 0;
  // The file decides what may stop the mapper and what it serves: one
  // another account could have written is not installed.
  if (!platform::IsSafeFromOtherAccounts(folder) || !platform::IsSafeFromOtherAccounts(file)) {
    Log(Text(kTextOwnInstallError));
    Log(path + Text(kTextLineFeed));
  } else {
    CDmiStringValue text;
    (void)text.SetText(path.data(), static_cast<uint32_t>(path.size()));
    const DmiString* ansi = text.MakeDmiString(false);
    // The octet string borrows its size and body from text, so text must live until AddComponent
    // returns.
    DmiOctetString data{ansi->size, ansi->body};
    DmiFileDataInfo info{kFileTypeMifPath, &data};
    DmiFileDataList files{1, &info};
    DmiStringList* errors = nullptr;
    DmiId newId = 0;
    lastStatus_ = links_.calls->AddComponent(handle_, &files, &newId, &errors);
    (void)DmiFreeStringList(errors, nullptr);
    if (lastStatus_ != 0) {
      Log(Text(kTextOwnInstallError));
      Log(path + Text(kTextLineFeed));
    } else {
      id = newId;
    }
  }
  // Both failure paths end here with id 0, adding the not-installed line after the specific error.
  if (id == 0) Log(Text(kTextOwnNotInstalled));
  return id;
}

void CDmiMAClient::DeleteOwnComponent() {
  // The exchange clears the cache before deleting, so a later GetOwnComponentId looks the
  // component up again. A cached 0 deletes nothing.
  const uint32_t id = ownComponent_.exchange(0);
  if (registered_ && id != 0) (void)links_.calls->DeleteComponent(handle_, id);
}

// The deletions are handed to the worker however long it is busy: one
// dropped would leave a component the mapper thinks it serves, or its own
// component never reinstalled.
uint32_t CDmiMAClient::OnComponentDeleted(DmiHandle, DmiNodeAddress*, DmiId component) {
  // The static callback finds its object through instance_. Without an object, or without a
  // requests link, the indication is ignored and 0 returned.
  CDmiMAClient* self = instance_.load();
  if (self == nullptr || self->links_.requests == nullptr) return 0;
  const uint32_t own = self->ownComponent_.load();
  // The cache is cleared before the reinstall is posted, so GetOwnComponentId does not hand out
  // the deleted id meanwhile. Only components brenthal_ knows are posted as mapped deletions; any
  // other id is ignored.
  if (own != 0 && component == own) {
    self->ownComponent_ = 0;
    (void)self->links_.requests->PostWorker(kCmdReinstallOwnComponent, 0, 0);
  } else if (self->brenthal_ != nullptr && self->brenthal_->GetComponentInfo(component) != nullptr) {
    (void)self->links_.requests->PostWorker(kCmdMappedComponentDeleted, component, 0);
  }
  return 0;
}

uint32_t CDmiMAClient::OnGroupDeleted(DmiHandle, DmiNodeAddress*, DmiId component, DmiId group) {
  CDmiMAClient* self = instance_.load();
  if (self == nullptr || self->links_.requests == nullptr) return 0;
  const uint32_t own = self->ownComponent_.load();
  // Unlike a component deletion, the own id stays cached here, since only a group went. A mapped
  // component's deletion is posted with both the component and the group.
  if (own != 0 && component == own) {
    (void)self->links_.requests->PostWorker(kCmdOwnGroupDeleted, 0, 0);
  } else if (self->brenthal_ != nullptr && self->brenthal_->GetComponentInfo(component) != nullptr) {
    (void)self->links_.requests->PostWorker(kCmdMappedGroupDeleted, component, group);
  }
  return 0;
}

// Subscription notices are accepted and ignored.
uint32_t CDmiMAClient::OnSubscriptionNotice(DmiHandle, DmiNodeAddress*, DmiBoolean, DmiRowData*) {
  return 0;
}
