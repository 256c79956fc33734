// CAssocEnumCache: the association instances of each association class,
// enumerated once between two clears (the end of every discovery, of each
// single component view's discovery, and the end of the worker's WMI
// environment), with an index from the object each reference names to the
// instances naming it, so that the associations of one start object cost
// what those associations cost, not what the whole class costs.
//
// Path identity: two references name one object when their paths do with
// server and namespace aside (class and key names without case, keys in
// any order; platform/wmi/object_path.h).
//
// Ownership: the cache holds one reference on each instance.
// Thread-safety: none; the worker uses it (the event thread through
// requests to the worker).
#ifndef MAPPER_WMI_ASSOC_ENUM_CACHE_H_
#define MAPPER_WMI_ASSOC_ENUM_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/com/com_ptr.h"
#include "platform/wmi/wbem_interfaces.h"

// One association instance and the two objects it joins.
struct CachedAssociation {
  platform::ComPtr<platform::IWbemClassObject> object;
  std::u16string antecedent;  // the reference texts
  std::u16string dependent;
  std::u16string antecedentId;  // their identities
  std::u16string dependentId;
};

// The instances of one association class, in enumeration order.
class CAssociationClass {
 public:
  // Takes every instance `enumerator` gives from its start; an instance
  // whose references cannot be read ends the class there (as a scan
  // would stop at it).
  void Fill(platform::IEnumWbemClassObject* enumerator, int32_t nextMs);
  // The instances that name `startId` at either end, in order.
  [[nodiscard]] const std::vector<uint32_t>* Naming(const std::u16string& startId) const;
  [[nodiscard]] const CachedAssociation& At(uint32_t i) const { return items_[i]; }

 private:
  std::vector<CachedAssociation> items_;
  std::unordered_map<std::u16string, std::vector<uint32_t>> byEnd_;
};

class CAssocEnumCache {
 public:
  // Keeps `instances` under `name`; false for an empty name.
  bool Add(std::u16string_view name, std::unique_ptr<CAssociationClass> instances);
  // The class cached under `name` (without case), or null.
  [[nodiscard]] CAssociationClass* Find(std::u16string_view name) const;
  void Clear();
  [[nodiscard]] size_t Count() const { return classes_.size(); }

 private:
  std::vector<std::pair<std::u16string, std::unique_ptr<CAssociationClass>>> classes_;
};

// The identity of an object path, server and namespace aside; empty when
// `path` is no object path.
[[nodiscard]] std::u16string AssociationEndIdentity(std::u16string_view path);

#endif  // MAPPER_WMI_ASSOC_ENUM_CACHE_H_
