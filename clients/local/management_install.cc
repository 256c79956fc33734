// Installs and uninstalls (211 to 216), sent with management handle 0 as
// the service layer asks of them. MIF texts (file types 3, 7) go in the
// block without trailing zero bytes, names (2, 6) as given. `errors` (may
// be null) gets the compiler's messages whatever the status.
//
// In the service layer's own process a name would be opened with the
// service account's rights for a caller (a remote one) who may have none:
// types 2 and 6 give 513 there; MIF text is accepted.
#include "clients/local/management.h"

#include <string>
#include <vector>

#include "clients/local/command_block.h"
#include "clients/local/confirm_decoders.h"
#include "clients/local/management_internal.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_records.h"

namespace lunmark {
namespace {

constexpr uint32_t kFileName = 2;
constexpr uint32_t kFileText = 3;
constexpr uint32_t kGroupFileName = 6;
constexpr uint32_t kGroupFileText = 7;
constexpr uint32_t kOffFileCount = 68;
constexpr uint32_t kOffFiles = 72;
constexpr uint32_t kFileItem = 8;
constexpr uint32_t kOffUninstallTarget = 68;  // the group (0x505) or the language (0x503)

// The install block for `files`, or 513 / 516 (nothing to send).
uint32_t installBlock(const Call& c, uint32_t code, DmiId compId, const DmiFileDataList* files,
                      CommandBlock* out) {
  if (files == nullptr || files->size == 0 || files->list == nullptr) return kStatusBadArgument;
  const bool ownProcess = c.session->InServiceProcess();
  CommandBlock b(code, 0, c.reg.language);
  b.Reserve(kOffFiles + kFileItem * files->size);
  b.Put(kOffRequests, compId).Put(kOffFileCount, files->size);
  uint64_t total = kOffFiles + uint64_t{kFileItem} * files->size;
  for (uint32_t i = 0; i < files->size; ++i) {
    const DmiFileDataInfo& f = files->list[i];
    const DmiOctetString* data = f.fileData;
    if (data == nullptr || (data->size != 0 && data->body == nullptr)) return kStatusBadArgument;
    if (ownProcess && (f.fileType == kFileName || f.fileType == kGroupFileName)) {
      return kStatusBadArgument;
    }
    std::string bytes(data->body != nullptr ? data->body : "", data->size);
    if (f.fileType == kFileText || f.fileType == kGroupFileText) {
      while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    }
    total += 8 + bytes.size();
    if (total > kMaxBuffer) return kStatusNoMemory;
    b.Put(kOffFiles + kFileItem * i, f.fileType);
    b.Put(kOffFiles + kFileItem * i + 4, b.AddCounted(bytes));
  }
  *out = std::move(b);
  return 0;
}

// The compiler's messages at `at` of an install confirm, into *errors.
uint32_t takeMessages(const Call& c, const Reply& r, uint32_t at, DmiStringList** errors) {
  if (errors == nullptr) return 0;
  const std::vector<std::string> messages =
      r.count != 0 ? DecodeInstallMessages(ConfirmReader(r.confirm.data(), r.confirm.size()), at)
                   : std::vector<std::string>();
  uint32_t as = 0;
  DmiStringList* list = DmiNewStringList(static_cast<uint32_t>(messages.size()), c.dsc, &as);
  for (size_t i = 0; list != nullptr && i < messages.size() && as == 0; ++i) {
    list->list[i] = NewText(messages[i], false, c.dsc, &as);
  }
  if (as != 0) {
    (void)DmiFreeStringList(list, c.dsc);
    return as;
  }
  *errors = list;
  return 0;
}

// 211, 212, 213: the install of `code`; *newId (when given) the id the
// confirm starts with.
uint32_t install(DmiHandle handle, uint32_t code, DmiFileDataList* fileData, DmiId compId,
                 DmiId* newId, DmiStringList** errors) {
  if (errors != nullptr) *errors = nullptr;
  if (newId != nullptr) *newId = 0;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  CommandBlock b(code, 0, "");
  st = installBlock(c, code, compId, fileData, &b);
  if (st != 0) return st;
  Reply r;
  st = c.session->Send(b, c.session->bufferBytes(), &r);
  const uint32_t at = code == kAddLanguage ? 0 : 4;
  const uint32_t ms = takeMessages(c, r, at, errors);
  if (st == 0 && newId != nullptr) {
    const ConfirmReader rd(r.confirm.data(), r.confirm.size());
    *newId = rd.U32(0).value_or(0);
  }
  return st != 0 ? st : ms;
}

uint32_t uninstall(DmiHandle handle, uint32_t code, DmiId compId, DmiId groupId,
                   const std::string* language) {
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  CommandBlock b(code, 0, c.reg.language);
  b.Put(kOffRequests, compId);
  if (code == kDeleteGroup) b.Put(kOffUninstallTarget, groupId);
  if (language != nullptr) b.Put(kOffUninstallTarget, b.AddCounted(*language));
  Reply r;
  return c.session->Send(b, 0, &r);
}

}  // namespace

uint32_t DmiAddComponent(DmiHandle handle, DmiFileDataList* fileData, DmiId* compId,
                         DmiStringList** errors) {
  if (compId == nullptr) return kStatusBadArgument;
  return install(handle, kAddComponent, fileData, 0, compId, errors);
}

uint32_t DmiAddLanguage(DmiHandle handle, DmiFileDataList* fileData, DmiId compId,
                        DmiStringList** errors) {
  return install(handle, kAddLanguage, fileData, compId, nullptr, errors);
}

uint32_t DmiAddGroup(DmiHandle handle, DmiFileDataList* fileData, DmiId compId, DmiId* groupId,
                     DmiStringList** errors) {
  if (groupId == nullptr) return kStatusBadArgument;
  return install(handle, kAddGroup, fileData, compId, groupId, errors);
}

uint32_t DmiDeleteComponent(DmiHandle handle, DmiId compId) {
  return uninstall(handle, kDeleteComponent, compId, 0, nullptr);
}

uint32_t DmiDeleteLanguage(DmiHandle handle, DmiString* language, DmiId compId) {
  if (language == nullptr) return kStatusBadArgument;
  const std::string text = SentText(language);
  return uninstall(handle, kDeleteLanguage, compId, 0, &text);
}

uint32_t DmiDeleteGroup(DmiHandle handle, DmiId compId, DmiId groupId) {
  return uninstall(handle, kDeleteGroup, compId, groupId, nullptr);
}

}  // namespace lunmark
