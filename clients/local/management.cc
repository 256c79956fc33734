// The registration, the version and the configuration language (200 to
// 204).
#include "clients/local/management.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "clients/local/command_block.h"
#include "clients/local/confirm_decoders.h"
#include "clients/local/management_internal.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/os/global_lock_probe.h"

namespace lunmark {
namespace {

// The version's file types: names (2, 6) and MIF texts (3, 7).
constexpr uint32_t kFileTypes[] = {2, 3, 6, 7};

}  // namespace

uint32_t Register(DmiHandle* handle) {
  if (handle == nullptr) return kStatusBadArgument;
  *handle = 0;
  // The handle is cleared before any check, so every failure leaves it 0. A caller holding the
  // service layer's global lock is refused before a session is sought.
  if (platform::CallerHoldsServiceGlobalLock()) return kStatusUnderGlobalLock;
  Session* s = Session::Get();
  if (s == nullptr) return Session::NoSessionStatus();
  return s->Register(handle);
}

uint32_t Unregister(DmiHandle handle) {
  if (platform::CallerHoldsServiceGlobalLock()) return kStatusUnderGlobalLock;
  Session* s = Session::Get();
  if (s == nullptr) return kStatusIllegalHandle;
  return s->Unregister(handle);
}

uint32_t DmiGetVersion(DmiHandle handle, DmiString** dmiSpecLevel, DmiString** description,
                       DmiFileTypeList** fileTypes) {
  if (dmiSpecLevel == nullptr || description == nullptr || fileTypes == nullptr) {
    return kStatusBadArgument;
  }
  *dmiSpecLevel = nullptr;
  *description = nullptr;
  *fileTypes = nullptr;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  Reply r;
  // SendGrowing builds the version block anew on each try and sends it again with a doubled buffer
  // while the confirm does not fit.
  st = SendGrowing(c, [&] { return NewBlock(c, kGetVersion); }, &r);
  if (st != 0) return st;
  std::string specLevel, desc;
  if (!DecodeVersion(ConfirmReader(r.confirm.data(), r.confirm.size()), &specLevel, &desc)) {
    return kStatusCorrupt;
  }
  // Each allocation runs only if the one before it succeeded, so st keeps the status of the first
  // one that failed. On failure the strings made so far are freed and all three outputs stay null.
  DmiString* a = NewText(specLevel, false, c.dsc, &st);
  DmiString* b = a != nullptr ? NewText(desc, false, c.dsc, &st) : nullptr;
  DmiFileTypeList* t = b != nullptr ? DmiNewFileTypeList(4, c.dsc, &st) : nullptr;
  if (t == nullptr) {
    (void)DmiFreeString(a, c.dsc);
    (void)DmiFreeString(b, c.dsc);
    return st;
  }
  // The file types are not read from the confirm: the four of kFileTypes are given on every call.
  for (uint32_t i = 0; i < 4; ++i) t->list[i] = kFileTypes[i];
  *dmiSpecLevel = a;
  *description = b;
  *fileTypes = t;
  return 0;
}

uint32_t DmiGetConfig(DmiHandle handle, DmiString** language) {
  if (language == nullptr) return kStatusBadArgument;
  *language = nullptr;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  *language = NewText(c.reg.language, false, c.dsc, &st);
  return *language != nullptr ? 0 : st;
}

uint32_t DmiSetConfig(DmiHandle handle, DmiString* language) {
  Session* s = Session::Get();
  if (s == nullptr) return kStatusIllegalHandle;
  // An empty text is passed on unchecked. Any other text must hold exactly two '|', so "a|b|c" is
  // sent and "a|b" gives kStatusBadArgument.
  const std::string text = SentText(language);
  // A language string has three parts.
  if (!text.empty() && std::count(text.begin(), text.end(), '|') != 2) return kStatusBadArgument;
  return s->SetLanguage(handle, text);
}

}  // namespace lunmark
