// CKeyedList: the mapper's container. A doubly linked list of entries, each
// with a u32 key, a data pointer and an aux pointer, in insertion order,
// guarded by a lock of its own.
//
// Keys need not be unique; "the node with a key" is always the first such
// node from the head. An index from each key to that first node (with the
// number of nodes holding the key) makes lookups, removals and a walk with
// Next(&key) cost the same whatever the length of the list.
//
// Ownership: the list owns its nodes, never the data or aux pointers (a
// string list, mapper/core/string_list.h, owns its strings). Nodes are
// internal: a removed node is always freed, whatever the caller asked,
// since nothing can reach it again.
//
// Thread-safety: every operation takes the list's lock for its whole
// length. The lock is recursive and knows its owner: a thread may take it
// with Lock() around several operations that must stay together and call
// the operations inside; another thread waits. The data are not guarded.
//
// Memory: an operation that cannot allocate returns 0 (or null) and leaves
// the list as it was.
#ifndef MAPPER_CORE_KEYED_LIST_H_
#define MAPPER_CORE_KEYED_LIST_H_

#include <cstdint>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "platform/os/sync.h"

// One entry. LinkAfter/LinkBefore put `node` (not linked anywhere) next to
// this one and fix the neighbours; Unlink joins this node's neighbours and
// clears its links; FindByKey/FindByData walk forward from this node to the
// first with that key or data (null when none).
class CKeyedListNode {
 public:
  CKeyedListNode(uint32_t key, void* data, void* aux) : key_(key), data_(data), aux_(aux) {}

  void LinkAfter(CKeyedListNode* node);
  void LinkBefore(CKeyedListNode* node);
  void Unlink();
  [[nodiscard]] CKeyedListNode* FindByKey(uint32_t key);
  [[nodiscard]] CKeyedListNode* FindByData(const void* data);

  CKeyedListNode* next_ = nullptr;
  CKeyedListNode* prev_ = nullptr;
  uint32_t key_;
  void* data_;
  void* aux_;
};

class CKeyedList {
 public:
  static constexpr uint16_t kDefaultType = 0xA000;

  CKeyedList() : CKeyedList(kDefaultType) {}
  explicit CKeyedList(uint16_t type) : type_(type) {}
  // Joins the neighbour lists, frees every node (never the data).
  virtual ~CKeyedList();
  CKeyedList(const CKeyedList&) = delete;
  CKeyedList& operator=(const CKeyedList&) = delete;

  // A new list (the caller's) of the same type with the same keys, aux and
  // data pointers in the same order; the data are shared. Null when memory
  // runs out.
  [[nodiscard]] CKeyedList* Clone();

  // 1, or 0 when memory runs out. Duplicate keys are allowed.
  int Append(uint32_t key, void* data);
  // Before the node with `beforeKey`; an empty list or beforeKey 0 appends.
  // 0 (nothing inserted) when no node has beforeKey or memory runs out.
  int InsertBefore(uint32_t key, void* data, uint32_t beforeKey);
  // 1, or 0 when no node has the key. The node is freed either way.
  int Remove(uint32_t key, bool freeNode = true);
  void RemoveAll(bool freeNodes = true);

  [[nodiscard]] bool Contains(uint32_t key);
  // Null when absent.
  [[nodiscard]] void* Find(uint32_t key);
  bool SetData(uint32_t key, void* data);
  [[nodiscard]] void* GetAux(uint32_t key);
  bool SetAux(uint32_t key, void* aux);
  // Gives the first node whose data is `data` the key `newKey`, unless a
  // node holds newKey already: 1 when changed, else 0.
  int ReKey(const void* data, uint32_t newKey);
  // The same for the node with `oldKey`, found through the key index (its
  // cost does not grow with the list): 1 when changed, else 0 (no node
  // has oldKey, a node holds newKey, or the two are equal).
  int ReKeyKey(uint32_t oldKey, uint32_t newKey);
  // The last key given out + 1 (1 after 0xFFFFFFFF), + 1 again while a node
  // holds it; kept and returned. A new list's first is 1.
  uint32_t NextFreeKey();

  // Data and key of the head or tail; null and key 0 when empty. `key` may
  // be null.
  void* First(uint32_t* key);
  void* Last(uint32_t* key);
  // From the node with *key to its successor (Next) or predecessor (Prev):
  // its data, its key into *key; null and *key = 0 at the end or when no
  // node has *key.
  void* Next(uint32_t* key);
  void* Prev(uint32_t* key);

  // Ascending keys; nodes of equal keys keep their order. When memory runs
  // out the order stays as it was.
  void SortByKey();

  void Lock() ACQUIRE(lock_) { lock_.Enter(); }
  void Unlock() RELEASE(lock_) { lock_.Leave(); }

  // Deletes every data pointer as a T, then frees every node.
  template <class T>
  void DeleteAllData() {
    DeleteAllDataWith([](void* p) { delete static_cast<T*>(p); });
  }
  void DeleteAllDataWith(void (*deleter)(void*));

  // The evaluation stack: a new node under NextFreeKey() before the head,
  // its aux the tag. 1, or 0 when memory runs out.
  int Push(void* data, uint8_t tag);
  // Empty: *found = 0, false. Otherwise *found = 1, *data = the head's
  // data, the head is removed, and the result is whether its tag was
  // nonzero.
  bool Pop(void** data, uint8_t* found);

  [[nodiscard]] uint32_t Count();
  [[nodiscard]] uint16_t Type() const { return type_; }

  // Chains this list between two others (either may be null); the
  // destructor joins them again.
  void ChainBetween(CKeyedList* prev, CKeyedList* next);
  [[nodiscard]] CKeyedList* PrevList();
  [[nodiscard]] CKeyedList* NextList();

 private:
  friend class CKeyedListTestPeer;

  struct KeyEntry {
    CKeyedListNode* first;
    uint32_t count;
  };

  CKeyedListNode* findLocked(uint32_t key) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Adds `node` (already linked) to the index; false when memory runs out.
  bool indexAddLocked(CKeyedListNode* node) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Takes `node` (still linked) out of the index.
  void indexRemoveLocked(CKeyedListNode* node) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  // Gives `node` (null: none, 0) the free key newKey; 1 when changed.
  int reKeyLocked(CKeyedListNode* node, uint32_t newKey) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void unlinkLocked(CKeyedListNode* node) EXCLUSIVE_LOCKS_REQUIRED(lock_);
  void freeAllLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_);
  int linkNewLocked(CKeyedListNode* node, CKeyedListNode* before) EXCLUSIVE_LOCKS_REQUIRED(lock_);

  platform::CriticalSection lock_;
  const uint16_t type_;
  CKeyedListNode* head_ GUARDED_BY(lock_) = nullptr;
  CKeyedListNode* tail_ GUARDED_BY(lock_) = nullptr;
  uint32_t count_ GUARDED_BY(lock_) = 0;
  uint32_t lastKey_ GUARDED_BY(lock_) = 0;
  std::unordered_map<uint32_t, KeyEntry> index_ GUARDED_BY(lock_);
  CKeyedList* prevList_ GUARDED_BY(lock_) = nullptr;
  CKeyedList* nextList_ GUARDED_BY(lock_) = nullptr;
};

#endif  // MAPPER_CORE_KEYED_LIST_H_
