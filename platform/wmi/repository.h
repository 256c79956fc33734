// The repository of the WMI stand-in: namespaces, their classes and
// instances, and the hooks through which event delivery learns of every
// change.
//
// Namespaces are named case-insensitively with "\" separators ("/" is
// accepted); "root", "root\cimv2" and "root\DmiNodes\MappedToDmi" always
// exist. Classes are unique by name without case within a namespace;
// instances are unique by their key values under the class that declares
// the keys, so a path through a superclass finds a subclass's instance.
//
// Ownership: the repository hands out `ObjectRef`s to immutable objects;
// what it returns stays valid as long as the caller holds it, whatever
// later writes do.
//
// Thread-safety: every method may be called from any thread. Readers run
// in parallel; writers are serialised, and each write tells the observers
// of its change before the next write starts, so observers see changes in
// the order they were made. Observers are called with no repository lock
// held that blocks readers, so they may read the repository; they must
// not write to it, add or remove observers, or wait for a thread that
// does (the write they are called from holds the writers' lock).
//
// Lock order: writers' lock (writeMu_) before the data lock (dataMu_).
#ifndef PLATFORM_WMI_REPOSITORY_H_
#define PLATFORM_WMI_REPOSITORY_H_

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/com/hresult.h"
#include "platform/wmi/object_model.h"

namespace platform {
class IWbemObjectSink;
}  // namespace platform

namespace platform::wmi {

struct WqlQuery;
struct MofBatch;
struct RepositoryState;  // repository_internal.h

enum class InstanceChangeKind { kCreated, kModified, kDeleted };

struct InstanceChange {
  InstanceChangeKind kind;
  std::u16string ns;    // the namespace's spelling
  ObjectRef object;     // the stored instance; null for kDeleted
  ObjectRef previous;   // what it replaced or what was deleted; null for kCreated
};

// Told of every change; see the thread-safety rules above.
class RepositoryObserver {
 public:
  virtual ~RepositoryObserver() = default;
  virtual void OnInstanceChange(const InstanceChange& change) = 0;
  // An extrinsic event raised through Repository::RaiseExtrinsicEvent.
  virtual void OnExtrinsicEvent(std::u16string_view ns, const ObjectRef& event) = 0;
};

// What IWbemServices::ExecNotificationQueryAsync and CancelAsyncCall hand
// over to; event delivery installs one. Called without repository locks.
class NotificationProvider {
 public:
  virtual ~NotificationProvider() = default;
  virtual HRESULT Subscribe(std::u16string_view ns, std::u16string_view language,
                            std::u16string_view query, int32_t flags, IWbemObjectSink* sink) = 0;
  virtual HRESULT Cancel(std::u16string_view ns, IWbemObjectSink* sink) = 0;
};

// A reader-writer lock the thread-safety analysis understands.
class CAPABILITY("mutex") RwLock {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() DMI_THREAD_ANNOTATION(acquire_shared_capability()) { mu_.lock_shared(); }
  void UnlockShared() DMI_THREAD_ANNOTATION(release_shared_capability()) { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class Repository {
 public:
  // Server name for __SERVER and __PATH: the host name, or "localhost".
  Repository();
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  [[nodiscard]] const std::u16string& ServerName() const { return server_; }

  // Namespaces. CreateNamespace makes the parents too; S_OK also when it
  // exists. WBEM_E_INVALID_NAMESPACE for an empty or malformed name or
  // one longer than 256 characters.
  [[nodiscard]] HRESULT CreateNamespace(std::u16string_view ns);
  [[nodiscard]] bool HasNamespace(std::u16string_view ns) const;
  // The namespace's stored spelling into *out (untouched when it does not exist).
  [[nodiscard]] bool NamespaceSpelling(std::u16string_view ns, std::u16string* out) const;
  [[nodiscard]] std::vector<std::u16string> Namespaces() const;

  // MOF text that every namespace gets when it is created (the system's
  // event classes); loaded at once into the namespaces that exist.
  [[nodiscard]] HRESULT AddSystemMof(std::string_view mofText, std::string_view sourceName);

  // Classes. *out null on failure: WBEM_E_INVALID_NAMESPACE,
  // WBEM_E_INVALID_CLASS.
  [[nodiscard]] HRESULT GetClass(std::u16string_view ns, std::u16string_view name,
                                 ClassRef* out) const;
  // Every class of the namespace in the order they were defined.
  [[nodiscard]] HRESULT Classes(std::u16string_view ns, std::vector<ClassRef>* out) const;

  // A new instance of class `name` with its defaults (WBEM_E_INVALID_
  // NAMESPACE, WBEM_E_INVALID_CLASS).
  [[nodiscard]] HRESULT SpawnInstance(std::u16string_view ns, std::u16string_view className,
                                      std::shared_ptr<Object>* out) const;

  // Instances. GetInstance: `path` is a relative or full path (its
  // namespace, when given, wins over `ns`); WBEM_E_INVALID_OBJECT_PATH,
  // WBEM_E_INVALID_NAMESPACE, WBEM_E_INVALID_CLASS, WBEM_E_NOT_FOUND.
  [[nodiscard]] HRESULT GetInstance(std::u16string_view ns, std::u16string_view path,
                                    ObjectRef* out) const;
  // GetObject of IWbemServices: a class name gives the class object, a
  // path with keys (or =@) the instance.
  [[nodiscard]] HRESULT GetObject(std::u16string_view ns, std::u16string_view path,
                                  ObjectRef* out) const;
  // Instances of the class (deep: and of its subclasses), the class's own
  // first, then each subclass's in the order the classes were defined;
  // within one class by canonical path.
  [[nodiscard]] HRESULT EnumerateInstances(std::u16string_view ns, std::u16string_view className,
                                           bool deep, std::vector<ObjectRef>* out) const;
  // Runs a WQL data query (SELECT or ASSOCIATORS OF).
  [[nodiscard]] HRESULT ExecQuery(std::u16string_view ns, std::u16string_view wql,
                                  std::vector<ObjectRef>* out) const;

  // Stores a copy of `instance` (its class must be the namespace's class
  // of that name). `flags`: WBEM_FLAG_CREATE_OR_UPDATE, _UPDATE_ONLY,
  // _CREATE_ONLY. WBEM_E_ILLEGAL_NULL for an unset key,
  // WBEM_E_INVALID_PARAMETER for a class object, WBEM_E_INVALID_CLASS
  // when the class is not (or no longer) the namespace's, WBEM_E_NOT_FOUND
  // / WBEM_E_ALREADY_EXISTS by the flags. Observers hear kCreated or
  // kModified. *stored (may be null) receives what is now stored.
  [[nodiscard]] HRESULT PutInstance(std::u16string_view ns, const Object& instance, int32_t flags,
                                    ObjectRef* stored = nullptr);
  // Removes the instance at `path`; observers hear kDeleted.
  [[nodiscard]] HRESULT DeleteInstance(std::u16string_view ns, std::u16string_view path);

  // Tells the observers of an extrinsic event (an instance, not stored).
  // WBEM_E_INVALID_NAMESPACE, WBEM_E_INVALID_PARAMETER for a class object.
  [[nodiscard]] HRESULT RaiseExtrinsicEvent(std::u16string_view ns, ObjectRef event);

  // Observers are not owned; RemoveObserver returns once no call into it
  // is running.
  void AddObserver(RepositoryObserver* observer);
  void RemoveObserver(RepositoryObserver* observer);

  void SetNotificationProvider(std::shared_ptr<NotificationProvider> provider);
  [[nodiscard]] std::shared_ptr<NotificationProvider> GetNotificationProvider() const;

  // Applies a parsed MOF file: all of it or nothing, each class and
  // instance stored by `flags` (LoadMofText). Used by the MOF loader
  // (platform/wmi/mof_loader.h), which is the entry to call.
  [[nodiscard]] HRESULT ApplyMof(const MofBatch& batch, int32_t flags, std::string* error, uint32_t* line);

 private:
  [[nodiscard]] HRESULT ApplyBatch(const MofBatch& batch, bool systemClasses, int32_t flags,
                                   std::string* error, uint32_t* line) EXCLUSIVE_LOCKS_REQUIRED(writeMu_);
  void Notify(const std::vector<InstanceChange>& changes) EXCLUSIVE_LOCKS_REQUIRED(writeMu_);
  // The stored state, for a writer to stage its changes over: only the
  // holder of the writers' lock changes it.
  [[nodiscard]] const RepositoryState& StoredState() const EXCLUSIVE_LOCKS_REQUIRED(writeMu_);

  std::u16string server_;  // constant after construction

  // Serialises writers and the notification of their changes (only ever
  // taken exclusively).
  mutable RwLock writeMu_ ACQUIRED_BEFORE(dataMu_);
  mutable RwLock dataMu_;
  std::unique_ptr<RepositoryState> state_ GUARDED_BY(dataMu_);
  std::vector<RepositoryObserver*> observers_ GUARDED_BY(writeMu_);
  std::vector<std::string> systemMof_ GUARDED_BY(writeMu_);
  mutable RwLock providerMu_;
  std::shared_ptr<NotificationProvider> provider_ GUARDED_BY(providerMu_);
};

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_REPOSITORY_H_
