#include "mapper/wmi/association_path.h"

#include <set>
#include <string>

#include "mapper/wmi/assoc_enum_cache.h"

#include "mapper/wmi/sarnow_ma.h"
#include "platform/com/com_ptr.h"
#include "platform/com/utf16.h"

using platform::IWbemClassObject;

bool CAssociationPath::Load(platform::SAFEARRAY* path, const CDmiStringValue* startClass) {
  Clear();
  if (startClass == nullptr || startClass->IsEmpty()) return false;
  (void)startClass_.Assign(startClass);
  if (path == nullptr) return false;
  int32_t low = 0;
  int32_t high = -1;
  if (platform::FAILED(platform::SafeArrayGetLBound(path, 1, &low)) ||
      platform::FAILED(platform::SafeArrayGetUBound(path, 1, &high))) {
    return false;
  }
  for (int32_t i = low; i <= high; ++i) {
    platform::BSTR element = nullptr;
    if (platform::FAILED(platform::SafeArrayGetElement(path, &i, &element))) break;
    auto name = std::make_unique<CDmiStringValue>(element);
    platform::SysFreeString(element);
    classes_.push_back(std::move(name));
  }
  loaded_ = true;
  return loaded_;
}

void CAssociationPath::Clear() {
  loaded_ = false;
  classes_.clear();
  startClass_.Clear();
  target_.Clear();
  nodes_.clear();
}

std::vector<const CDmiStringValue*> CAssociationPath::chainOf(std::u16string_view target) const {
  const std::u16string_view start = startClass_.View();
  auto opens = [&](size_t i) { return classes_[i]->View() == start; };
  for (size_t i = 0; i < classes_.size(); ++i) {
    if (classes_[i]->View() != target || opens(i)) continue;
    if (i + 1 < classes_.size() && !opens(i + 1)) continue;  // not the last of its chain
    size_t first = i;
    while (first > 0 && !opens(first - 1)) --first;
    std::vector<const CDmiStringValue*> chain;
    for (size_t j = first; j <= i; ++j) chain.push_back(classes_[j].get());
    return chain;
  }
  return {};
}

namespace {

// The identity of a relative path: its canonical form, the text itself
// when it does not parse.
std::u16string Identity(std::u16string_view path) {
  std::u16string id = AssociationEndIdentity(path);
  return id.empty() ? std::u16string(path) : id;
}

}  // namespace

CStringList* CAssociationPath::firstReached(CStringList* found, std::set<std::u16string>* reached,
                                            bool* duplicatesOnly) {
  *duplicatesOnly = false;
  if (found == nullptr) return nullptr;
  std::unique_ptr<CStringList> owned(found);
  auto kept = std::make_unique<CStringList>(CKeyedList::kDefaultType);
  uint32_t key = 0;
  for (void* d = found->First(&key); key != 0; d = found->Next(&key)) {
    auto* path = static_cast<CDmiStringValue*>(d);
    if (path == nullptr || !reached->insert(Identity(path->View())).second) continue;
    auto copy = std::make_unique<CDmiStringValue>();
    if (!copy->Assign(path)) continue;
    (void)kept->AppendString(kept->NextFreeKey(), copy.release());
  }
  *duplicatesOnly = kept->Count() == 0 && found->Count() != 0;
  return kept.release();
}

CStringList* CAssociationPath::Walk(IWbemClassObject* start, const char16_t* target,
                                    const char16_t* ns, CStringList* associations) {
  if (start == nullptr || associations == nullptr || target == nullptr ||
      platform::U16EqualsNoCase(target, kPlaceholderClass)) {
    return nullptr;
  }
  nodes_.clear();
  const std::vector<const CDmiStringValue*> chain = chainOf(target);
  if (chain.empty()) return nullptr;
  (void)target_.SetText(target, static_cast<uint32_t>(std::char_traits<char16_t>::length(target)));

  // Every object reached so far, by identity: one reached again (a cycle,
  // or two ways to it) is neither expanded again nor listed again, so the
  // cost grows with the objects and links, not with the paths.
  std::set<std::u16string> reached;
  auto first = std::make_unique<Node>();
  std::unique_ptr<CDmiStringValue> startPath(wmi_->GetRelativePath(start));
  if (startPath != nullptr) {
    (void)first->objectPath.Assign(startPath.get());
    reached.insert(Identity(startPath->View()));
  }
  (void)first->cls.Assign(chain[0]);
  // The start's own associates are listed as they are (the start among
  // them when it links to itself).
  first->objects.reset(wmi_->EnumerateAssociators(start, chain[0]->Text(), ns, associations));
  if (first->objects != nullptr) {
    uint32_t key = 0;
    for (void* d = first->objects->First(&key); key != 0; d = first->objects->Next(&key)) {
      if (d != nullptr) reached.insert(Identity(static_cast<CDmiStringValue*>(d)->View()));
    }
  }
  nodes_.push_back(std::move(first));

  // Each further class of the chain expands every node of the level
  // before it, so every instance at the chain's end is reached; the walk
  // ends at the stop.
  size_t levelBegin = 0;
  size_t levelEnd = nodes_.size();
  for (size_t c = 1; c < chain.size() && !wmi_->Stopping(); ++c) {
    for (size_t n = levelBegin; n < levelEnd && !wmi_->Stopping(); ++n) {
      CStringList* objects = nodes_[n]->objects.get();
      for (IWbemClassObject* object = wmi_->GetFirstAssociatedObject(objects, ns); object != nullptr;
           object = wmi_->GetNextAssociatedObject(objects, ns)) {
        platform::ComPtr<IWbemClassObject> held(object);
        if (wmi_->Stopping()) break;
        auto node = std::make_unique<Node>();
        std::unique_ptr<CDmiStringValue> path(wmi_->GetRelativePath(object));
        if (path != nullptr) (void)node->objectPath.Assign(path.get());
        (void)node->cls.Assign(chain[c]);
        node->objects.reset(firstReached(
            wmi_->EnumerateAssociators(object, chain[c]->Text(), ns, associations), &reached,
            &node->duplicatesOnly));
        nodes_.push_back(std::move(node));
      }
    }
    levelBegin = levelEnd;
    levelEnd = nodes_.size();
  }
  return takeNextResult();
}

CStringList* CAssociationPath::NextResult() { return takeNextResult(); }

CStringList* CAssociationPath::takeNextResult() {
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    // A list of objects all reached before gives no further cells.
    if ((*it)->cls.View() != target_.View() || target_.IsEmpty() || (*it)->duplicatesOnly) continue;
    CStringList* list = (*it)->objects.release();
    nodes_.erase(it);
    if (list != nullptr) return list;
    return takeNextResult();
  }
  return nullptr;
}
