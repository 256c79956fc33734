// CAssociationPath: the association walker. A group view's
// "AssociationPath" lists chains of classes, each opened by the view's
// primary source class: {S, C1, ..., Cn, S, D1, ..., Dm}. A chain leads
// from a primary instance through instances of C1, C2 ... to those of its
// last class Cn, the class it reaches. Walk collects, for one primary
// instance, the instances of a wanted class along the chain that ends in
// it: one result list per instance of the chain's last-but-one class (one
// list in all for a chain of one class), handed out by Walk and then by
// NextResult until null. An object is expanded and listed once per walk
// (identity: its canonical path): one reached again through a cycle or a
// second way adds nothing, so a walk costs the distinct objects and
// links, not the paths; a stop of the core ends it at the next step. Class names compare exactly, except for the
// placeholder class (without case), which is never walked.
//
// Ownership: the walker owns its class list and its nodes; result lists
// handed out are the caller's.
// Thread-safety: none; the worker thread uses it during discovery.
#ifndef MAPPER_WMI_ASSOCIATION_PATH_H_
#define MAPPER_WMI_ASSOCIATION_PATH_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mapper/core/map_object.h"
#include "mapper/core/string_list.h"
#include "mapper/core/string_value.h"
#include "platform/com/safearray.h"
#include "platform/wmi/wbem_interfaces.h"

class CSarnowMA;

class CAssociationPath final : public CMapObject {
 public:
  explicit CAssociationPath(CSarnowMA* wmi) : wmi_(wmi) {}
  ~CAssociationPath() { Clear(); }

  [[nodiscard]] const char* GetTypeName() const override { return "CAssociationPath"; }

  // Clears, then keeps `startClass` and the texts of `path` (null: none);
  // true when a path was loaded. False without a start class.
  bool Load(platform::SAFEARRAY* path, const CDmiStringValue* startClass);
  // The instances of `target` reached from `start` (a new path list of
  // relative paths), or null when no chain ends in `target`, when the
  // start, the association list or the target is missing, or the target
  // is the placeholder class.
  CStringList* Walk(platform::IWbemClassObject* start, const char16_t* target,
                    const char16_t* ns, CStringList* associations);
  // The next result list of the same walk, or null.
  CStringList* NextResult();
  // Forgets the path and the walk.
  void Clear();

  [[nodiscard]] bool Loaded() const { return loaded_; }
  // The loaded class names, in order.
  [[nodiscard]] const std::vector<std::unique_ptr<CDmiStringValue>>& Classes() const {
    return classes_;
  }

 private:
  struct Node {
    std::unique_ptr<CStringList> objects;
    CDmiStringValue objectPath;
    CDmiStringValue cls;
    bool duplicatesOnly = false;  // every object found was reached before
  };

  // The chain that ends in `target`: its classes after the start class,
  // in order; empty when none.
  [[nodiscard]] std::vector<const CDmiStringValue*> chainOf(std::u16string_view target) const;
  CStringList* takeNextResult();
  // Takes `found`: a new list of its paths whose identity is not in
  // `reached` yet (now added), in order. *duplicatesOnly: `found` had
  // paths and all were reached before. Null when `found` is.
  static CStringList* firstReached(CStringList* found, std::set<std::u16string>* reached,
                                   bool* duplicatesOnly);

  CSarnowMA* wmi_;
  bool loaded_ = false;
  std::vector<std::unique_ptr<CDmiStringValue>> classes_;
  CDmiStringValue startClass_;
  CDmiStringValue target_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

#endif  // MAPPER_WMI_ASSOCIATION_PATH_H_
