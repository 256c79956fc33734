// The repository's stored state and the helpers that the repository and
// the MOF applier share. Internal to platform/wmi.
//
// Thread-safety: none here; the repository's locks guard every use.
#ifndef PLATFORM_WMI_REPOSITORY_INTERNAL_H_
#define PLATFORM_WMI_REPOSITORY_INTERNAL_H_

#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/object_model.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

// A namespace name has at most this many units (as the control channel's
// namespaces): relative pragmas add to the current name, so without a
// bound the names one file makes could grow with the square of its length.
inline constexpr size_t kMaxNamespaceName = 256;

// A class's stored instances under one key root, by InstanceIndexKey.
using InstanceBucket = std::map<std::u16string, ObjectRef>;

// One namespace. Every lookup is hashed by folded name; the counts let a
// class redeclaration check its subclasses and instances without a scan.
// A staged namespace (below) uses the same type for what a load adds, the
// counts then being changes (they may be negative).
struct NamespaceData {
  std::u16string name;                                       // as first spelt
  std::vector<ClassRef> classOrder;                          // definition order
  std::unordered_map<std::u16string, size_t> classes;        // folded name -> index in classOrder
  std::unordered_map<std::u16string, int64_t> subclasses;    // folded name -> direct subclasses
  std::unordered_map<std::u16string, InstanceBucket> instances;  // by folded key-root class name
  std::unordered_map<std::u16string, int64_t> instanceCounts;    // folded class name -> its own instances
};

struct RepositoryState {
  std::unordered_map<std::u16string, NamespaceData> namespaces;  // by folded name
};

// What a load (or a namespace's creation) changes, kept apart from the
// repository's state until the whole of it worked: the base state is only
// read (the writer holds the writers' lock, so nothing else changes it),
// and CommitStaged merges the changes into it in time proportional to
// them. So a load costs what its text asks, whatever the repository holds.
struct StagedNamespace {
  const NamespaceData* base = nullptr;  // the namespace as stored; null for a new one
  NamespaceData delta;                  // classes added or replaced (in order), instances stored, counts
  [[nodiscard]] const std::u16string& name() const { return base != nullptr ? base->name : delta.name; }
};

struct StagedState {
  explicit StagedState(const RepositoryState& b) : base(b) {}
  const RepositoryState& base;
  std::unordered_map<std::u16string, StagedNamespace> touched;  // by folded name
};

// Merges `staged` into `state`, which must be the state it was staged over
// and unchanged since.
void CommitStaged(StagedState& staged, RepositoryState& state);

[[nodiscard]] std::u16string Fold(std::u16string_view s);

[[nodiscard]] const NamespaceData* FindNamespace(const RepositoryState& state,
                                                 std::u16string_view ns);
[[nodiscard]] NamespaceData* FindNamespace(RepositoryState& state, std::u16string_view ns);
// Creates the namespace and its parents; null for an empty or malformed
// name.
[[nodiscard]] NamespaceData* EnsureNamespace(RepositoryState& state, std::u16string_view ns);

// A staged lookup sees what the load changed, then the base state. A
// namespace that exists is "touched" (a StagedNamespace made for it) by
// the lookup.
[[nodiscard]] StagedNamespace* FindNamespace(StagedState& staged, std::u16string_view ns);
// Creates the namespace and its parents in `staged`; *made (may be null)
// receives the names created, parents first. Null for an empty or
// malformed name or one longer than kMaxNamespaceName.
[[nodiscard]] StagedNamespace* EnsureNamespace(StagedState& staged, std::u16string_view ns,
                                               std::vector<std::u16string>* made);

[[nodiscard]] ClassRef FindClass(const NamespaceData& ns, std::u16string_view name);
[[nodiscard]] ClassRef FindClass(const StagedNamespace& ns, std::u16string_view name);
[[nodiscard]] int64_t SubclassCount(const StagedNamespace& ns, std::u16string_view name);
[[nodiscard]] int64_t InstanceCount(const StagedNamespace& ns, std::u16string_view name);
// Stores `cls` in the staged namespace, in the place of `existing` (the
// class of that name it replaces) when there is one.
void PutClass(StagedNamespace& ns, ClassRef cls, const ClassRef& existing);

// The instance's key under its key root; empty when a key is unset or the
// class has none (and is no singleton).
[[nodiscard]] std::u16string InstanceIndexKey(const Object& instance);
// The same key from a parsed path against the path's class:
// WBEM_E_INVALID_OBJECT_PATH when the keys do not match the class's.
[[nodiscard]] HRESULT PathIndexKey(const ClassDef& cls, const ObjectPath& path, std::u16string* key);

// The stored form of a reference: the target's __PATH when it exists, else
// the path made full (server and namespace added) with its keys sorted.
// False when `text` is no object path.
[[nodiscard]] bool CanonicalReference(const RepositoryState& state, std::u16string_view currentNs,
                                      std::u16string_view server, std::u16string_view text,
                                      std::u16string* out);
[[nodiscard]] bool CanonicalReference(StagedState& state, std::u16string_view currentNs,
                                      std::u16string_view server, std::u16string_view text,
                                      std::u16string* out);
// Rewrites every reference value of `object` (not embedded ones) as
// CanonicalReference does; false when one is no path.
[[nodiscard]] bool CanonicaliseReferences(const RepositoryState& state, std::u16string_view server,
                                          Object* object);

// Looks up an instance by path in `state`; *out null on failure.
[[nodiscard]] HRESULT LookupInstance(const RepositoryState& state, std::u16string_view ns,
                                     std::u16string_view path, ObjectRef* out);
[[nodiscard]] HRESULT LookupInstance(StagedState& state, std::u16string_view ns,
                                     std::u16string_view path, ObjectRef* out);

// Stores `instance` (already checked against its class) by `flags`;
// appends the change to *changes (the staged form: unless it is null).
[[nodiscard]] HRESULT StoreInstance(NamespaceData& ns, ObjectRef instance, int32_t flags,
                                    std::vector<InstanceChange>* changes);
[[nodiscard]] HRESULT StoreInstance(StagedNamespace& ns, ObjectRef instance, int32_t flags,
                                    std::vector<InstanceChange>* changes);
// Removes a stored instance (it must be stored).
void RemoveInstance(NamespaceData& ns, const Object& instance);

}  // namespace platform::wmi

namespace platform::wmi {

struct MofApplyContext {
  std::u16string server;
  const std::vector<std::string>* systemMof = nullptr;  // loaded into each new namespace
  bool systemClasses = false;  // class names beginning "__" are allowed
  // How each class and instance is stored: WBEM_FLAG_CREATE_OR_UPDATE,
  // _CREATE_ONLY or _UPDATE_ONLY.
  int32_t putFlags = WBEM_FLAG_CREATE_OR_UPDATE;
};

// Applies a parsed MOF file to `staged`; on failure `staged` is left
// half-changed (the caller throws it away), *error and *line say why.
[[nodiscard]] HRESULT ApplyMofBatch(StagedState& staged, const MofBatch& batch,
                                    const MofApplyContext& ctx,
                                    std::vector<InstanceChange>* changes, std::string* error,
                                    uint32_t* line);
// EnsureNamespace, then the system MOF texts into each namespace it made.
[[nodiscard]] HRESULT EnsureNamespaceWithSystem(StagedState& staged, std::u16string_view ns,
                                                const MofApplyContext& ctx, std::string* error,
                                                uint32_t* line);

// The instances of `cls` (deep: and of its subclasses) in enumeration
// order: the class's own first, then each subclass's in definition order;
// within one class by index key.
void CollectInstances(const NamespaceData& ns, const ClassDef& cls, bool deep,
                      std::vector<ObjectRef>* out);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_REPOSITORY_INTERNAL_H_
