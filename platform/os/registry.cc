/*
 * Provides the Win32 registry calls on top of a text file. The tree lives in the file that
 * RegistryFilePath names and is parsed by regfile, and handles are ids in a process-wide
 * HandleTable, each mapped to a key path and the rights it was opened with. Every call first turns
 * its handle and subkey path into a full KeyPath with Resolve. It then reads the current tree
 * through ReadTree, which reuses the last parse while the file's stamp is unchanged, or edits it
 * through Mutate, which parses again and rewrites the file under its exclusive lock. Because
 * handles hold paths rather than tree nodes, a key deleted after its handle was opened shows up as
 * kErrorFileNotFound on the next call.
 */
#include "platform/os/registry.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/bytes.h"
#include "platform/os/env.h"
#include "platform/os/eventlog.h"
#include "platform/os/locked_file.h"
#include "platform/os/platform_events.h"
#include "platform/os/registry_file.h"
#include "platform/os/sync.h"
#include "platform/os/text.h"
#include "base/thread_annotations.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

using regfile::Key;
using regfile::Value;
using KeyPath = std::vector<std::string>;

constexpr const char kDefaultRegistryPath[] = "/etc/opt/dmi/registry.reg";

// Holds a path rather than a node of any tree, so it stays usable across every new read of the
// file.
struct Handle {
  KeyPath path;
  RegAccess access;
};

// Process-wide table of open handles. Ids come from a counter that skips 0,
// the predefined root and ids still in use.
class HandleTable {
 public:
  // Drawing the id and inserting it under one lock keeps two threads from getting the same id.
  RegKey Add(Handle h) {
    CriticalSectionGuard lock(mu_);
    RegKey id;
    do {
      id = next_++;
    } while (id == 0 || id == kRegLocalMachine || handles_.count(id) != 0);
    handles_.emplace(id, std::move(h));
    return id;
  }

  // Returns a copy, so the caller's path stays valid after another thread closes the handle.
  std::optional<Handle> Get(RegKey id) {
    CriticalSectionGuard lock(mu_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::nullopt;
    return it->second;
  }

  bool Remove(RegKey id) {
    CriticalSectionGuard lock(mu_);
    return handles_.erase(id) > 0;
  }

 private:
  CriticalSection mu_;
  std::unordered_map<RegKey, Handle> handles_ GUARDED_BY(mu_);
  RegKey next_ GUARDED_BY(mu_) = 1;
};

HandleTable& Handles() {
  // Never destroyed: handles may be closed from other static destructors.
  static HandleTable* table = new HandleTable;
  return *table;
}

// The key path of `key` followed by `subkeyPath`, when `key` is open with
// `needed` access.
uint32_t Resolve(RegKey key, std::string_view subkeyPath, RegAccess needed, KeyPath* path) {
  // The predefined root has an empty path and needs no rights. Any other key must be an open
  // handle whose rights include every bit of `needed`, so a `needed` of 0 only checks that the
  // handle is open.
  path->clear();
  if (key != kRegLocalMachine) {
    std::optional<Handle> h = Handles().Get(key);
    if (!h) return kErrorInvalidHandle;
    if ((h->access & needed) != needed) return kErrorAccessDenied;
    *path = std::move(h->path);
  }
  KeyPath sub;
  if (!regfile::SplitKeyPath(subkeyPath, &sub)) return kErrorInvalidParameter;
  path->insert(path->end(), sub.begin(), sub.end());
  return kErrorSuccess;
}

// The tree of the registry file as it is now. The last parse is kept with
// the stamp of the file it came from and handed out again while the file
// is the same (writers replace it: a new stamp), so a read costs an open
// and a stat, not a parse.
uint32_t ReadTree(std::shared_ptr<const Key>* root) {
  struct Parsed {
    std::string path;
    FileStamp stamp;
    std::shared_ptr<const Key> tree;
  };
  // A library that carries this code may be unloaded: the kept parse goes
  // with it (an object of the library, not a block it would leave behind).
  static std::mutex mu;
  static Parsed kept;
  Parsed* last = &kept;
  // The path is looked up on every read, so a change of DMI_REGISTRY takes effect and a parse kept
  // for another path is not reused.
  const std::string path = RegistryFilePath();
  // The lock guards only the kept parse, never the read: a refused file
  // reports an event, whose report reads the registry again.
  Parsed seen;
  {
    std::lock_guard<std::mutex> hold(mu);
    if (last->path == path) seen = *last;
  }
  std::string text;
  FileStamp stamp;
  bool unchanged = false;
  // The old stamp is passed only when a parse is kept, so that the read can report the file
  // unchanged instead of supplying a fresh text.
  uint32_t rc = ReadLockedFileStamped(path, seen.tree != nullptr ? &seen.stamp : nullptr, &stamp,
                                      &text, &unchanged);
  if (rc != kErrorSuccess) return rc;
  if (unchanged) {
    *root = std::move(seen.tree);
    return kErrorSuccess;
  }
  // Readers get a const tree shared by pointer, so the kept parse can go to many threads without a
  // copy.
  auto tree = std::make_shared<const Key>(regfile::ParseRegText(text));
  // A read that yields only the default stamp is not kept, so the next read parses again.
  if (stamp != FileStamp{}) {
    std::lock_guard<std::mutex> hold(mu);
    *last = Parsed{path, stamp, tree};
  }
  *root = std::move(tree);
  return kErrorSuccess;
}

// Runs `change` on the current tree under the exclusive lock; the file is
// rewritten when it reports success and sets *changed.
// A file that does not parse whole is never rewritten: what could not be
// read would be lost. Such a write fails with 13 and an event naming the
// line.
template <typename Change>
uint32_t Mutate(Change change) {
  const std::string path = RegistryFilePath();
  // The parse, the change and the rewrite all run inside the lock, so writers in any process see
  // each other's results.
  return UpdateLockedFile(path, [&](std::string& text) {
    regfile::ParseError error;
    Key root = regfile::ParseRegText(text, &error);
    // An error line of 0 means the whole text parsed.
    if (error.line != 0) {
      ReportPlatformEvent(kEventError, kEventConfigUnparsable,
                          {path, std::to_string(error.line), error.text});
      SetLastError(kErrorInvalidData);
      return static_cast<uint32_t>(kErrorInvalidData);
    }
    bool changed = false;
    uint32_t rc = change(root, &changed);
    // A change that leaves *changed false keeps the text as read.
    if (rc == kErrorSuccess && changed) text = regfile::FormatRegText(root);
    return rc;
  });
}

// A fresh read of the tree, and in it the key `subkeyPath` below `key`
// (opened with `needed` access), whose path goes to *path when given.
// The tree is shared with other readers: never changed.
uint32_t ReadKey(RegKey key, std::string_view subkeyPath, RegAccess needed,
                 std::shared_ptr<const Key>* tree, const Key** found, KeyPath* path = nullptr) {
  KeyPath local;
  KeyPath* p = path != nullptr ? path : &local;
  uint32_t rc = Resolve(key, subkeyPath, needed, p);
  if (rc == kErrorSuccess) rc = ReadTree(tree);
  if (rc != kErrorSuccess) return rc;
  *found = regfile::FindKey(**tree, *p);
  return *found != nullptr ? kErrorSuccess : kErrorFileNotFound;
}

// Value `name` of the key `subkeyPath` below `key`.
uint32_t ReadValue(RegKey key, std::string_view subkeyPath, std::string_view name, Value* out) {
  std::shared_ptr<const Key> tree;
  const Key* k = nullptr;
  uint32_t rc = ReadKey(key, subkeyPath, kRegRead, &tree, &k);
  if (rc != kErrorSuccess) return rc;
  const Value* v = regfile::FindValue(*k, name);
  if (v == nullptr) return kErrorFileNotFound;
  *out = *v;
  return kErrorSuccess;
}

std::optional<Value> GetValue(RegKey root, std::string_view path, std::string_view name) {
  Value v;
  if (ReadValue(root, path, name, &v) != kErrorSuccess) return std::nullopt;
  return v;
}

uint32_t CheckValue(std::string_view name, uint32_t type, const uint8_t* data, uint32_t cbData) {
  // Null data is allowed only with a size of 0.
  if (!regfile::IsValidValueName(name) || (data == nullptr && cbData != 0)) {
    return kErrorInvalidParameter;
  }
  // Only the three string types must hold valid UTF-8; other types take any bytes, and a dword's
  // size is not checked here.
  bool text = type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
  if (text && cbData != 0 &&
      !IsValidUtf8(std::string_view(reinterpret_cast<const char*>(data), cbData))) {
    return kErrorInvalidParameter;
  }
  return kErrorSuccess;
}

// Sets a value at `path` below `root`, creating the key when missing.
uint32_t SetAtPath(RegKey root, std::string_view path, std::string_view name, uint32_t type,
                   std::vector<uint8_t> data) {
  // Rights, name and data are checked before the lock; the key itself is created inside it.
  KeyPath full;
  uint32_t rc = Resolve(root, path, kRegWrite, &full);
  if (rc == kErrorSuccess) rc = CheckValue(name, type, data.data(), static_cast<uint32_t>(data.size()));
  if (rc != kErrorSuccess) return rc;
  return Mutate([&](Key& tree, bool* changed) {
    // CreateKey makes every missing key along the path, and the value is written even when it is
    // equal, so the file is always rewritten.
    regfile::SetValue(*regfile::CreateKey(tree, full), name, type, std::move(data));
    *changed = true;
    return kErrorSuccess;
  });
}

uint32_t CopyName(const std::string& name, char* buf, uint32_t* cb) {
  // Example: the name "abc" with *cb 3 returns kErrorMoreData and sets *cb to 4; with *cb 4 it
  // copies "abc" and a NUL and sets *cb to 3, the length without the terminator.
  uint32_t needed = static_cast<uint32_t>(name.size()) + 1;
  if (*cb < needed) {
    *cb = needed;
    return kErrorMoreData;
  }
  std::memcpy(buf, name.data(), name.size());
  buf[name.size()] = '\0';
  *cb = needed - 1;
  return kErrorSuccess;
}

uint32_t CopyData(const Value& v, uint32_t* type, uint8_t* data, uint32_t* cbData) {
  uint32_t size = static_cast<uint32_t>(v.data.size());
  if (type != nullptr) *type = v.type;
  // Null `data` asks only for the size, and the type comes back even when the buffer is too small.
  if (data != nullptr && *cbData < size) {
    *cbData = size;
    return kErrorMoreData;
  }
  if (data != nullptr && size != 0) std::memcpy(data, v.data.data(), size);
  if (cbData != nullptr) *cbData = size;
  return kErrorSuccess;
}

// The path is not checked again here; callers pass one they found or created.
uint32_t OpenHandle(KeyPath path, RegAccess access, RegKey* out) {
  *out = Handles().Add(Handle{std::move(path), access});
  return kErrorSuccess;
}

}  // namespace

std::string RegistryFilePath() {
  // An empty DMI_REGISTRY counts as unset.
  std::optional<std::string> path = GetEnv("DMI_REGISTRY");
  return path && !path->empty() ? *path : std::string(kDefaultRegistryPath);
}

uint32_t RegOpenKey(RegKey parent, std::string_view subkeyPath, RegAccess access, RegKey* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  *out = 0;
  // The rights asked for must be non-zero and made of known bits only.
  if (access == 0 || (access & ~kRegAllAccess) != 0) return kErrorInvalidParameter;
  KeyPath path;
  std::shared_ptr<const Key> tree;
  const Key* key = nullptr;
  // Asking 0 of the parent's rights means opening only checks that the parent is open and that the
  // key exists now.
  uint32_t rc = ReadKey(parent, subkeyPath, static_cast<RegAccess>(0), &tree, &key, &path);
  if (rc != kErrorSuccess) return rc;
  return OpenHandle(std::move(path), access, out);
}

uint32_t RegCreateKey(RegKey parent, std::string_view subkeyPath, RegKey* out) {
  if (out == nullptr) return kErrorInvalidParameter;
  *out = 0;
  KeyPath base;
  // The parent must be writable; its path is resolved alone so that the new part can be created
  // below the key found in the locked tree.
  uint32_t rc = Resolve(parent, "", kRegWrite, &base);
  KeyPath sub;
  if (rc == kErrorSuccess && !regfile::SplitKeyPath(subkeyPath, &sub)) rc = kErrorInvalidParameter;
  if (rc != kErrorSuccess) return rc;
  rc = Mutate([&](Key& tree, bool* changed) {
    Key* k = regfile::FindKey(tree, base);
    if (k == nullptr) return kErrorFileNotFound;
    *changed = regfile::FindKey(*k, sub) == nullptr;
    regfile::CreateKey(*k, sub);
    return kErrorSuccess;
  });
  if (rc != kErrorSuccess) return rc;
  base.insert(base.end(), sub.begin(), sub.end());
  // A created or already existing key is opened with every right.
  return OpenHandle(std::move(base), kRegAllAccess, out);
}

uint32_t RegCloseKey(RegKey key) {
  // Closing the root always succeeds and removes nothing.
  if (key == kRegLocalMachine) return kErrorSuccess;
  return Handles().Remove(key) ? kErrorSuccess : kErrorInvalidHandle;
}

uint32_t RegEnumKey(RegKey key, uint32_t index, char* name, uint32_t* cbName) {
  if (name == nullptr || cbName == nullptr) return kErrorInvalidParameter;
  std::shared_ptr<const Key> tree;
  const Key* k = nullptr;
  uint32_t rc = ReadKey(key, "", kRegRead, &tree, &k);
  if (rc != kErrorSuccess) return rc;
  // Each call reads the tree afresh, so a change to the file between calls can shift the indices
  // of a walk.
  if (index >= k->subkeys.size()) return kErrorNoMoreItems;
  auto it = std::next(k->subkeys.begin(), index);
  return CopyName(it->second->name, name, cbName);
}

uint32_t RegQueryValue(RegKey key, std::string_view valueName, uint32_t* type, uint8_t* data,
                       uint32_t* cbData) {
  // Null `data` with a `cbData` asks for the size; data without a size is refused.
  if (data != nullptr && cbData == nullptr) return kErrorInvalidParameter;
  Value v;
  uint32_t rc = ReadValue(key, "", valueName, &v);
  if (rc != kErrorSuccess) return rc;
  return CopyData(v, type, data, cbData);
}

uint32_t RegEnumValue(RegKey key, uint32_t index, char* name, uint32_t* cbName, uint32_t* type,
                      uint8_t* data, uint32_t* cbData) {
  if (name == nullptr || cbName == nullptr || (data != nullptr && cbData == nullptr)) {
    return kErrorInvalidParameter;
  }
  std::shared_ptr<const Key> tree;
  const Key* k = nullptr;
  uint32_t rc = ReadKey(key, "", kRegRead, &tree, &k);
  if (rc != kErrorSuccess) return rc;
  if (index >= k->values.size()) return kErrorNoMoreItems;
  const Value& v = k->values[index];
  // The name needs room for its terminator, so *cbName must be greater than its length.
  bool nameFits = *cbName > v.name.size();
  bool dataFits = data == nullptr || *cbData >= v.data.size();
  // Both buffers are checked before any copy, so a buffer that is too small leaves name and data
  // unwritten while the sizes and the type come back.
  if (!nameFits || !dataFits) {
    *cbName = static_cast<uint32_t>(v.name.size()) + 1;
    if (cbData != nullptr) *cbData = static_cast<uint32_t>(v.data.size());
    if (type != nullptr) *type = v.type;
    return kErrorMoreData;
  }
  rc = CopyName(v.name, name, cbName);
  if (rc == kErrorSuccess) rc = CopyData(v, type, data, cbData);
  return rc;
}

uint32_t RegSetValue(RegKey key, std::string_view valueName, uint32_t type, const uint8_t* data,
                     uint32_t cbData) {
  KeyPath path;
  uint32_t rc = Resolve(key, "", kRegWrite, &path);
  if (rc == kErrorSuccess) rc = CheckValue(valueName, type, data, cbData);
  if (rc != kErrorSuccess) return rc;
  // The bytes are copied before the lock; null data with a cbData of 0 gives an empty value.
  std::vector<uint8_t> bytes(data, data + cbData);
  return Mutate([&](Key& tree, bool* changed) {
    // The key is looked up in the locked tree, so one deleted after the handle was opened gives
    // kErrorFileNotFound.
    Key* k = regfile::FindKey(tree, path);
    if (k == nullptr) return kErrorFileNotFound;
    regfile::SetValue(*k, valueName, type, std::move(bytes));
    *changed = true;
    return kErrorSuccess;
  });
}

uint32_t RegDeleteValue(RegKey key, std::string_view valueName) {
  KeyPath path;
  uint32_t rc = Resolve(key, "", kRegWrite, &path);
  if (rc != kErrorSuccess) return rc;
  return Mutate([&](Key& tree, bool* changed) {
    Key* k = regfile::FindKey(tree, path);
    *changed = k != nullptr && regfile::DeleteValue(*k, valueName);
    return *changed ? kErrorSuccess : kErrorFileNotFound;
  });
}

uint32_t RegDeleteKey(RegKey parent, std::string_view subkeyPath) {
  KeyPath base;
  uint32_t rc = Resolve(parent, "", kRegWrite, &base);
  KeyPath path;
  if (rc == kErrorSuccess) rc = Resolve(parent, subkeyPath, kRegWrite, &path);
  // Equal lengths mean `subkeyPath` added nothing, so this call never deletes the handle's own key
  // or the root.
  if (rc == kErrorSuccess && path.size() == base.size()) rc = kErrorInvalidParameter;
  if (rc != kErrorSuccess) return rc;
  return Mutate([&](Key& tree, bool* changed) {
    *changed = regfile::DeleteKey(tree, path);
    return *changed ? kErrorSuccess : kErrorFileNotFound;
  });
}

std::optional<std::string> RegGetString(RegKey root, std::string_view path,
                                        std::string_view value) {
  std::optional<Value> v = GetValue(root, path, value);
  // Only the string and expandable string types are read; the text ends at the first NUL, or at
  // the end of the data when it has none.
  if (!v || (v->type != kRegSz && v->type != kRegExpandSz)) return std::nullopt;
  std::string text(v->data.begin(), v->data.end());
  return text.substr(0, text.find('\0'));
}

std::optional<uint32_t> RegGetDword(RegKey root, std::string_view path, std::string_view value) {
  std::optional<Value> v = GetValue(root, path, value);
  // A dword of any size other than 4 bytes reads as missing.
  if (!v || v->type != kRegDword || v->data.size() != 4) return std::nullopt;
  return bytes::Get32(v->data.data());
}

std::optional<std::vector<std::string>> RegGetMultiString(RegKey root, std::string_view path,
                                                          std::string_view value) {
  std::optional<Value> v = GetValue(root, path, value);
  if (!v || v->type != kRegMultiSz) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest(reinterpret_cast<const char*>(v->data.data()), v->data.size());
  while (!rest.empty()) {
    std::string_view s = rest.substr(0, rest.find('\0'));
    // An empty string, which the list's final NUL produces, ends the list. A last string without
    // its NUL is still taken, and std::min keeps remove_prefix within the data.
    if (s.empty()) break;
    out.emplace_back(s);
    rest.remove_prefix(std::min(rest.size(), s.size() + 1));
  }
  return out;
}

uint32_t RegSetString(RegKey root, std::string_view path, std::string_view value,
                      std::string_view text, RegType type) {
  // An inner NUL is refused because reading cuts the text there.
  if ((type != kRegSz && type != kRegExpandSz) || text.find('\0') != std::string_view::npos) {
    return kErrorInvalidParameter;
  }
  std::vector<uint8_t> data(text.begin(), text.end());
  // Example: "ab" is stored as the 3 bytes a, b and NUL.
  data.push_back(0);
  return SetAtPath(root, path, value, type, std::move(data));
}

uint32_t RegSetDword(RegKey root, std::string_view path, std::string_view value,
                     uint32_t number) {
  std::vector<uint8_t> data(4);
  // Put32 writes the 4 bytes that RegGetDword reads back with Get32.
  bytes::Put32(data.data(), number);
  return SetAtPath(root, path, value, kRegDword, std::move(data));
}

uint32_t RegSetMultiString(RegKey root, std::string_view path, std::string_view value,
                           const std::vector<std::string>& strings) {
  std::vector<uint8_t> data;
  for (const std::string& s : strings) {
    // An empty string would read back as the list's end, so it is refused along with inner NULs.
    if (s.empty() || s.find('\0') != std::string::npos) return kErrorInvalidParameter;
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
  }
  // Example: {"a", "bc"} becomes a, NUL, b, c, NUL, NUL, 6 bytes in all; an empty list is a single
  // NUL.
  data.push_back(0);
  return SetAtPath(root, path, value, kRegMultiSz, std::move(data));
}

}  // namespace platform
