// The repository's stored state and the helpers that the repository and
// the MOF applier share. Internal to platform/wmi.
//
// Thread-safety: none here; the repository's locks guard every use.
#ifndef PLATFORM_WMI_REPOSITORY_INTERNAL_H_
#define PLATFORM_WMI_REPOSITORY_INTERNAL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wmi/object_model.h"
#include "platform/wmi/object_path.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/wbem_status.h"

namespace platform::wmi {

struct NamespaceData {
  std::u16string name;                         // as first spelt
  std::vector<ClassRef> classOrder;            // definition order
  std::map<std::u16string, ClassRef> classes;  // by folded name
  // By folded key-root class name, then by InstanceIndexKey.
  std::map<std::u16string, std::map<std::u16string, ObjectRef>> instances;
};

struct RepositoryState {
  std::map<std::u16string, NamespaceData> namespaces;  // by folded name
};

[[nodiscard]] std::u16string Fold(std::u16string_view s);

[[nodiscard]] const NamespaceData* FindNamespace(const RepositoryState& state,
                                                 std::u16string_view ns);
[[nodiscard]] NamespaceData* FindNamespace(RepositoryState& state, std::u16string_view ns);
// Creates the namespace and its parents; null for an empty or malformed
// name.
[[nodiscard]] NamespaceData* EnsureNamespace(RepositoryState& state, std::u16string_view ns);

[[nodiscard]] ClassRef FindClass(const NamespaceData& ns, std::u16string_view name);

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
// Rewrites every reference value of `object` (not embedded ones) as
// CanonicalReference does; false when one is no path.
[[nodiscard]] bool CanonicaliseReferences(const RepositoryState& state, std::u16string_view server,
                                          Object* object);

// Looks up an instance by path in `state`; *out null on failure.
[[nodiscard]] HRESULT LookupInstance(const RepositoryState& state, std::u16string_view ns,
                                     std::u16string_view path, ObjectRef* out);

// Stores `instance` (already checked against its class) by `flags`;
// appends the change to *changes.
[[nodiscard]] HRESULT StoreInstance(NamespaceData& ns, ObjectRef instance, int32_t flags,
                                    std::vector<InstanceChange>* changes);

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
[[nodiscard]] HRESULT ApplyMofBatch(RepositoryState& staged, const MofBatch& batch,
                                    const MofApplyContext& ctx,
                                    std::vector<InstanceChange>* changes, std::string* error,
                                    uint32_t* line);
// EnsureNamespace, then the system MOF texts into each namespace it made.
[[nodiscard]] HRESULT EnsureNamespaceWithSystem(RepositoryState& staged, std::u16string_view ns,
                                                const MofApplyContext& ctx, std::string* error,
                                                uint32_t* line);

// The instances of `cls` (deep: and of its subclasses) in enumeration
// order: the class's own first, then each subclass's in definition order;
// within one class by index key.
void CollectInstances(const NamespaceData& ns, const ClassDef& cls, bool deep,
                      std::vector<ObjectRef>* out);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_REPOSITORY_INTERNAL_H_
