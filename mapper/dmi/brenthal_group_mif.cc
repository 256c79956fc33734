// CBrenthal::BuildGroupMif: a mapped group's MIF definition from the
// mapping records.
#include <new>

#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/mif_text.h"

CDmiStringValue* CBrenthal::BuildGroupMif(uint32_t component, uint32_t group) {
  // Allocated without throwing, so running out of memory gives null rather than an exception.
  auto* out = new (std::nothrow) CDmiStringValue;
  if (out == nullptr) return nullptr;
  const GroupInfo* info = GetGroupInfo(component, group);
  // A group without a GroupInfo gives an empty text, not null.
  if (info == nullptr) return out;
  const ComponentInfo* ci = GetComponentInfo(component);
  std::vector<const AttributeInfo*> attributes;
  for (uint32_t a = NextAttribute(component, group, 0); a != 0; a = NextAttribute(component, group, a)) {
    // The records follow NextAttribute order; a missing AttributeInfo goes in as a null entry.
    attributes.push_back(GetAttributeInfo(component, group, a));
  }
  CDllMgrInterface* dlls = links_.core->Dlls();
  // MIF strings are looked up by id in the toolbox string table through the core's DLL manager,
  // each one as a separate value.
  const MifTextSource texts = [dlls](uint32_t id) {
    CDmiStringValue s(dlls, CToolBox::StringTable(), id);
    return std::u16string(s.View());
  };
  std::u16string text;
  // If building fails or the text cannot be stored, the new value is freed and null is returned.
  if (!BuildGroupDefinition(texts, *info, attributes, ci != nullptr && ci->unicode != 0, &text) ||
      !out->SetText(text.data(), static_cast<uint32_t>(text.size()))) {
    delete out;
    return nullptr;
  }
  return out;
}
