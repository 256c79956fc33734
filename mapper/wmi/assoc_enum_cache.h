// CAssocEnumCache: the association instances of each association class,
// enumerated once between two clears (the end of every discovery, of each
// single component view's discovery, and the end of the worker's WMI
// environment), with an index from the object each reference names to the
// instances naming it, so that the associations of one start object cost
// what those associations cost, not what the whole class costs. The
// instances naming one object are grouped by their own class and the
// class their other end names: a group that cannot give an object of the
// class asked for is passed over whole, so an object that many
// associations of other classes name (a node every root links to) costs
// no more than its own links.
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

// The instances that name one object and share their own class and the
// class their other end names: whether they can give an object of a
// given class is the same for all of them.
struct AssociationGroup {
  std::u16string ownClass;    // their __CLASS; empty when it could not be read
  std::u16string otherClass;  // "[\\server\namespace:]Class" of the other end; empty when it does not parse
  std::vector<uint32_t> items;  // in enumeration order
};

// The instances of one association class, in enumeration order.
class CAssociationClass {
 public:
  // Takes every instance `enumerator` gives from its start; an instance
  // whose references cannot be read ends the class there (as a scan
  // would stop at it).
  void Fill(platform::IEnumWbemClassObject* enumerator, int32_t nextMs);
  // The instances that name `startId` at either end, in groups (in the
  // order each group first occurs); the other end of an instance is its
  // dependent when its antecedent names `startId`, else its antecedent.
  [[nodiscard]] const std::vector<AssociationGroup>* Naming(const std::u16string& startId) const;
  [[nodiscard]] const CachedAssociation& At(uint32_t i) const { return items_[i]; }

 private:
  void addToGroup(const std::u16string& endId, const std::u16string& ownClass, const std::u16string& other,
                  uint32_t at);

  std::vector<CachedAssociation> items_;
  std::unordered_map<std::u16string, std::vector<AssociationGroup>> byEnd_;
};

class CAssocEnumCache {
 public:
  // Keeps `instances` under `name`; false for an empty name.
  bool Add(std::u16string_view name, std::unique_ptr<CAssociationClass> instances);
  // The class cached under `name` (without case), or null.
  [[nodiscard]] CAssociationClass* Find(std::u16string_view name) const;
  // What was found, since the last clear, on whether an object at a path
  // of class `classPath` (an AssociationGroup's otherClass, in namespace
  // `ns` when it names none) may be of class `resultClass`: null when it
  // was not asked yet. Class definitions are taken to stay as they are
  // between two clears, as the instances are.
  [[nodiscard]] const bool* MayBeOf(std::u16string_view ns, std::u16string_view classPath,
                                    std::u16string_view resultClass) const;
  void SetMayBeOf(std::u16string_view ns, std::u16string_view classPath, std::u16string_view resultClass,
                  bool may);
  void Clear();
  [[nodiscard]] size_t Count() const { return classes_.size(); }

 private:
  std::vector<std::pair<std::u16string, std::unique_ptr<CAssociationClass>>> classes_;
  std::unordered_map<std::u16string, bool> mayBeOf_;
};

// The identity of an object path, server and namespace aside; empty when
// `path` is no object path.
[[nodiscard]] std::u16string AssociationEndIdentity(std::u16string_view path);

#endif  // MAPPER_WMI_ASSOC_ENUM_CACHE_H_
