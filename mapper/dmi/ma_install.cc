// CDmiMAClient: installing a mapped component from generated MIF text, one
// text for the component, then one per group.
#include <memory>
#include <string>

#include "datatypes/dmi_records.h"
#include "mapper/core/thread_command.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ma_client.h"
#include "mapper/dmi/mif_text.h"

namespace {

// Numbers of string-table texts used only to build log lines here. Text(id) turns each number into
// its text.
enum : uint32_t {
  kTextLineFeed = 129,
  kTextNoGroupDefinition = 199,
  kTextInstalling = 209,
  kTextAddingGroup = 273,
};

// A MIF text handed over as file data: UCS-2 after its mark, else
// ISO-8859-1; no terminator.
class CMifFileData {
 public:
  // The text is converted to a DmiString in the chosen encoding, and the length handed over drops
  // its terminator: 2 bytes in UCS-2, 1 otherwise. For example, a UCS-2 body of size 10 is sent as
  // 8. A size below the terminator gives 0.
  CMifFileData(const std::u16string& text, bool unicode, uint32_t fileType) {
    (void)holder_.SetText(text.data(), static_cast<uint32_t>(text.size()));
    const DmiString* s = holder_.MakeDmiString(unicode);
    const uint32_t terminator = unicode ? 2 : 1;
    data_ = DmiOctetString{s->size >= terminator ? s->size - terminator : 0, s->body};
    // info_ points at data_, and list_ points at info_. A copy of this object would still point
    // into the original, so it must stay in place and outlive the call that reads List().
    info_ = DmiFileDataInfo{fileType, &data_};
    list_ = DmiFileDataList{1, &info_};
  }
  DmiFileDataList* List() { return &list_; }

 private:
  CDmiStringValue holder_;
  DmiOctetString data_{};
  DmiFileDataInfo info_{};
  DmiFileDataList list_{};
};

}  // namespace

// The groupDefinition link is asked first, by group class. Its text counts only if the link
// returns true and the text is not empty. Otherwise the group text is generated from the mapping
// data. The result is false only when neither source gives any text.
bool CDmiMAClient::groupText(uint32_t component, uint32_t group, std::u16string* text) {
  GroupInfo* info = brenthal_->GetGroupInfo(component, group);
  if (info != nullptr && links_.groupDefinition && links_.groupDefinition(info->groupClass, text) &&
      !text->empty()) {
    return true;
  }
  std::unique_ptr<CDmiStringValue> generated(brenthal_->BuildGroupMif(component, group));
  if (generated == nullptr || generated->Length() == 0) return false;
  *text = std::u16string(generated->View());
  return true;
}

// Wraps the group text in a component text and adds it to service-provider component `sp`. The new
// group id is discarded. The errors list is freed whatever the status, and only status 0 counts as
// success.
bool CDmiMAClient::installGroup(uint32_t component, uint32_t group, uint32_t sp,
                                const CompDefinition& definition, const CDmiStringValue& identifier) {
  std::u16string text;
  if (!groupText(component, group, &text)) {
    GroupInfo* info = brenthal_->GetGroupInfo(component, group);
    // If there is no GroupInfo, the log line has an empty class name.
    Log(Text(kTextNoGroupDefinition) + (info != nullptr ? std::u16string(info->groupClass.View()) : u"") +
        Text(kTextLineFeed));
    return false;
  }
  const std::u16string mif = BuildGroupInstallMif([this](uint32_t id) { return Text(id); }, definition,
                                                  identifier.View(), text);
  if (links_.core != nullptr && (links_.core->LoggingLevel() & kTraceInstall) != 0) {
    // The byte-order mark is left out of the traced text.
    const bool unicode = !mif.empty() && mif[0] == kMifByteOrderMark;
    Log(Text(kTextAddingGroup) + mif.substr(unicode ? 1 : 0) + Text(kTextLineFeed) + Text(kTextLineFeed));
  }
  // The encoding comes from the same language test that decided whether the MIF got a byte-order
  // mark, so the two always agree.
  CMifFileData data(mif, IsUnicodeLanguage(definition.language), kFileTypeGroupMif);
  DmiId groupId = 0;
  DmiStringList* errors = nullptr;
  const uint32_t status = links_.calls->AddGroup(handle_, data.List(), sp, &groupId, &errors);
  (void)DmiFreeStringList(errors, nullptr);
  return status == 0;
}

// Returns the service provider's new component id, or 0. It installs the component text first,
// then each group in NextGroup order. A failed group does not stop the rest, and it does not
// change the result.
uint32_t CDmiMAClient::InstallComponent(uint32_t component) {
  if (!registered_ || brenthal_ == nullptr || !links_.compDefinition) return 0;
  ComponentInfo* info = brenthal_->GetComponentInfo(component);
  const uint32_t first = brenthal_->NextGroup(component, 0);
  // A component without any group, or whose first group has no GroupInfo, is not installed at all.
  if (info == nullptr || first == 0 || brenthal_->GetGroupInfo(component, first) == nullptr) return 0;
  std::unique_ptr<CompDefinition> definition(links_.compDefinition(info->relativePath));
  if (definition == nullptr) return 0;
  CDmiStringValue identifier;
  (void)identifier.Assign(&info->componentId);
  const MifTextSource texts = [this](uint32_t id) { return Text(id); };
  const std::u16string mif = BuildComponentMif(texts, *definition, identifier.View());
  if (links_.core != nullptr && (links_.core->LoggingLevel() & kTraceInstall) != 0) {
    const bool unicode = !mif.empty() && mif[0] == kMifByteOrderMark;
    Log(Text(kTextInstalling) + mif.substr(unicode ? 1 : 0) + Text(kTextLineFeed) + Text(kTextLineFeed));
  }
  CMifFileData data(mif, IsUnicodeLanguage(definition->language), kFileTypeComponentMif);
  DmiId id = 0;
  DmiStringList* errors = nullptr;
  // The raw status is kept in lastStatus_ even when the result is 0.
  lastStatus_ = links_.calls->AddComponent(handle_, data.List(), &id, &errors);
  (void)DmiFreeStringList(errors, nullptr);
  // No group goes to a component that was not installed.
  if (lastStatus_ != 0 || id == 0) return 0;
  for (uint32_t g = first; g != 0; g = brenthal_->NextGroup(component, g)) {
    (void)installGroup(component, g, id, *definition, identifier);
    // The lock is handed over after every group, whether that group was installed or not.
    handOverCallbackLock();
  }
  return id;
}

// Adds each mapped group whose class is not in `installed` to component `sp`. `installed` and
// brenthal_ are dereferenced without a null check, so callers must pass them.
void CDmiMAClient::InstallMissingGroups(uint32_t component, uint32_t sp,
                                        const DmiClassNameList* installed) {
  if (!links_.compDefinition) return;
  const ComponentInfo* info = brenthal_->GetComponentInfo(component);
  if (info == nullptr) return;
  // Copies: the lock is handed over between two groups.
  std::unique_ptr<CompDefinition> definition;
  CDmiStringValue path;
  CDmiStringValue identifier;
  (void)path.Assign(&info->relativePath);
  (void)identifier.Assign(&info->componentId);
  for (uint32_t g = brenthal_->NextGroup(component, 0); g != 0; g = brenthal_->NextGroup(component, g)) {
    GroupInfo* group = brenthal_->GetGroupInfo(component, g);
    if (group == nullptr) continue;
    CDmiStringValue cls;
    (void)cls.Assign(&group->groupClass);
    // The class is compared in the ANSI form, because that is the form the installed list holds.
    const DmiString* mine = cls.MakeDmiString(false);
    bool present = false;
    for (uint32_t i = 0; i < installed->size && !present; ++i) {
      const DmiString* theirs = installed->list[i].className;
      present = theirs != nullptr && theirs->size == mine->size &&
                std::char_traits<char>::compare(theirs->body, mine->body, mine->size) == 0;
    }
    if (present) continue;
    // The definition is fetched only once, when the first missing group is found. If that fetch
    // fails, the remaining groups are skipped.
    if (definition == nullptr) definition.reset(links_.compDefinition(path));
    if (definition == nullptr) return;
    (void)installGroup(component, g, sp, *definition, identifier);
    handOverCallbackLock();
  }
}
